"""Times the Python package against the plug-in path on the same recording, side by side:
native_timing (OpenWaveFile and Synthesize through the loaded engine library, as a host editor
calls them) and quenra3.analyze / quenra3.synthesize, alternating, and prints medians.

    /usr/bin/python3 python/bench/compare_timing.py BUILD_DIR [SECONDS] [ROUNDS]
"""

import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import soundfile

build = Path(sys.argv[1]).resolve()
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
sys.path.insert(0, str(build / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import quenra3  # noqa: E402
from conftest import voice  # noqa: E402

rate = 44100
work = Path(tempfile.mkdtemp(prefix="quenra3-timing-"))
wav = work / "take.wav"
soundfile.write(str(wav), voice(rate, seconds), rate, subtype="PCM_16")
samples, _ = soundfile.read(str(wav), dtype="float64")

rows = {}
for name, estimator, source in (("band-pass", 0, "bandpass"), ("low-pass", 2, "lowpass")):
    native_open, native_synth, py_samples, py_path, py_synth = [], [], [], [], []
    saved = work / "saved"
    saved.mkdir(exist_ok=True)
    for _ in range(rounds):
        out = subprocess.run([str(build / "python" / "native_timing"), str(build / "libquenra3.so"), str(wav),
                              str(work / "cache"), str(estimator), "300", "1"],
                             check=True, capture_output=True, text=True).stdout.split()
        native_open.append(float(out[0]))
        native_synth.append(float(out[1]))
        start = time.perf_counter()
        a = quenra3.analyze(samples, rate, f0_source=source)
        py_samples.append(time.perf_counter() - start)
        for old in saved.iterdir():  # as native_timing starts from an empty cache folder
            old.unlink()
        start = time.perf_counter()
        quenra3.analyze(wav, f0_source=source).save(saved, "take")  # what OpenWaveFile does
        py_path.append(time.perf_counter() - start)
        start = time.perf_counter()
        quenra3.synthesize(a, pitch_cents=300, stereo=True)
        py_synth.append(time.perf_counter() - start)
    rows[name] = [statistics.median(v) for v in (native_open, py_samples, py_path, native_synth, py_synth)]

print(f"{seconds:g} s of voice at {rate} Hz, median of {rounds} alternating rounds (seconds)")
print(f"{'estimator':10} {'OpenWaveFile':>13} {'analyze(x)':>11} {'analyze(path)+save':>19} "
      f"{'Synthesize':>11} {'synthesize':>11}")
for name, (o, s, p, n, y) in rows.items():
    print(f"{name:10} {o:13.3f} {s:8.3f} ({100 * (s / o - 1):+.1f}%) {p:13.3f} ({100 * (p / o - 1):+.1f}%) "
          f"{n:11.3f} {y:8.3f} ({100 * (y / n - 1):+.1f}%)")
