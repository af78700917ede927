"""Shared setup of the package's tests: where the built package and the command line are,
and short voice-like recordings written as WAV files the engine reads itself.

The build folder is $QUENRA3_BUILD_DIR (make test sets it), else build/release of this
repository; its python/ folder holds the package laid out by the build."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("QUENRA3_BUILD_DIR", REPOSITORY / "build" / "release"))
if (BUILD / "python" / "quenra3").is_dir() and str(BUILD / "python") not in sys.path:
    sys.path.insert(0, str(BUILD / "python"))


def voice(sample_rate: int, seconds: float, f0_low: float = 110.0, f0_high: float = 190.0, seed: int = 1):
    """A voiced glide from f0_low to f0_high Hz (harmonics shaped by two formants, a little
    noise) with an unvoiced, noisy stretch in the middle; peak about 0.5."""
    rng = np.random.default_rng(seed)
    n = int(seconds * sample_rate)
    t = np.arange(n) / sample_rate
    f0 = f0_low + (f0_high - f0_low) * t / seconds + 6 * np.sin(2 * np.pi * 5 * t)
    phase = 2 * np.pi * np.cumsum(f0) / sample_rate
    x = np.zeros(n)
    for k in range(1, int(0.45 * sample_rate / f0_low)):
        freq = k * f0
        weight = 1 / (1 + ((freq - 700) / 150) ** 2) + 0.6 / (1 + ((freq - 1200) / 200) ** 2) + 0.05
        x += np.where(freq < 0.45 * sample_rate, weight, 0.0) * np.sin(k * phase) / k**0.5
    gap = (t > 0.4 * seconds) & (t < 0.5 * seconds)
    x[gap] = 0.3 * rng.standard_normal(gap.sum())
    x += 0.003 * rng.standard_normal(n)
    return 0.5 * x / np.abs(x).max()


def write_wav(path: Path, samples, sample_rate: int) -> Path:
    import soundfile

    soundfile.write(str(path), samples, sample_rate, subtype="PCM_16")
    return path


@pytest.fixture(scope="session")
def quenra():
    """Runs the built command line with the built engine: quenra(*args)."""
    program = BUILD / "quenra"
    engine = BUILD / "libquenra3.so"
    if not program.is_file() or not engine.is_file():
        pytest.skip(f"no quenra and engine library in {BUILD}")

    def run(*args):
        command = [str(program), *map(str, args), "--engine", str(engine)]
        return subprocess.run(command, check=True, capture_output=True, text=True)

    return run


@pytest.fixture(scope="session")
def recording(tmp_path_factory):
    """A 16-bit WAV of 0.8 s of voice at 16000 Hz, and its samples as the engine reads them."""
    folder = tmp_path_factory.mktemp("recording")
    import soundfile

    path = write_wav(folder / "take.wav", voice(16000, 0.8), 16000)
    samples, _ = soundfile.read(str(path), dtype="float64")  # int16 / 32768, as the engine reads
    return path, samples
