#!/usr/bin/python3
# Prints the table of huge sine and cosine arguments of elementary_functions_test.cpp with
# their references (mpmath, 3000 bits; each as a double and the remainder). The arguments are
# spread log-uniformly from 1e6 to the largest double, plus for a range of exponents the double
# closest to a multiple of pi/2 found from the continued fraction of 2^e 2/pi (the hardest
# cases for the reduction).
#
#   /usr/bin/python3 tests/dsp/elementary_huge_arguments.py
import random

import mpmath

mpmath.mp.prec = 3000
TWO_OVER_PI = 2 / mpmath.pi


def distance_to_quadrant(x):
    v = mpmath.mpf(x) * TWO_OVER_PI
    return abs(v - mpmath.nint(v))


def closest_to_a_quadrant(e):
    """A double m 2^e (2^52 <= m < 2^53) close to a multiple of pi/2, from the convergents."""
    alpha = mpmath.frac(mpmath.mpf(2) ** e * TWO_OVER_PI)
    best = None
    p0, q0, p1, q1 = 0, 1, 1, 0
    a = alpha
    while q1 < 2**53:
        term = int(mpmath.floor(a))
        p0, q0, p1, q1 = p1, q1, term * p1 + p0, term * q1 + q0
        # The smallest multiple t q of a convergent denominator that is a double's mantissa:
        # |t q alpha - nearest integer| = t |q alpha - p|.
        if 0 < q1 < 2**53:
            m = -(-(2**52) // q1) * q1
            if m < 2**53:
                x = m * 2.0**e
                d = distance_to_quadrant(x)
                if best is None or d < best[0]:
                    best = (d, x)
        a = 1 / (a - term)
    return best[1]


def split(v):
    high = float(v)
    return high, float(v - mpmath.mpf(high))


random.seed(20261224)
arguments = [1e6, 1.7976931348623157e308, 6381956970095103 * 2.0**797]
arguments += [random.choice([1, -1]) * 10 ** random.uniform(6, 308.2) for _ in range(20)]
arguments += [closest_to_a_quadrant(e) for e in (-30, -20, 0, 30, 100, 200, 400, 500, 600, 700, 800, 900, 971)]
arguments += [-closest_to_a_quadrant(e) for e in (60, 300, 797)]
seen = set()
for x in arguments:
    if x in seen or not abs(x) < float("inf"):
        continue
    seen.add(x)
    s, s_tail = split(mpmath.sin(x))
    c, c_tail = split(mpmath.cos(x))
    print(f"      {{{x.hex()}, {s.hex()}, {s_tail.hex()}, {c.hex()}, {c_tail.hex()}}},")
