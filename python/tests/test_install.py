"""The install command of the README, offline, from a copy of the repository's files: the
installed package imports and analyses as the built one does."""

import shutil
import subprocess
import sys

import numpy as np
import pytest

import quenra3
from conftest import REPOSITORY


def tracked_files():
    if shutil.which("git") is None:
        return None
    listed = subprocess.run(["git", "-C", str(REPOSITORY), "ls-files", "-z"], capture_output=True)
    return [name for name in listed.stdout.decode().split("\0") if name] if listed.returncode == 0 else None


def test_pip_installs_the_package_without_the_network(recording, tmp_path):
    files = tracked_files()
    if not files:
        pytest.skip("not a git checkout")
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode != 0:
        pytest.skip(f"no pip for {sys.executable}")
    # A copy, so that the build's folders stay out of the working tree.
    source = tmp_path / "source"
    for name in files:
        if (REPOSITORY / name).is_file():
            (source / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(REPOSITORY / name, source / name)
    target = tmp_path / "target"
    install = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                              "--target", str(target), str(source)], capture_output=True, text=True)
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]

    wav, _ = recording
    saved = tmp_path / "installed.npz"
    script = ("import sys, numpy as np, quenra3\n"
              "assert quenra3.__file__.startswith(sys.argv[1]), quenra3.__file__\n"
              "a = quenra3.analyze(sys.argv[2])\n"
              "np.savez(sys.argv[3], f0=a.f0, envelope=a.envelope, base=a.base_name)\n")
    run = subprocess.run([sys.executable, "-c", script, str(target), str(wav), str(saved)], cwd=tmp_path,
                         env={"PYTHONPATH": str(target), "PATH": "/usr/bin:/bin"}, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    installed = np.load(saved)
    built = quenra3.analyze(wav)
    assert str(installed["base"]) == built.base_name
    assert np.array_equal(installed["f0"], built.f0) and np.array_equal(installed["envelope"], built.envelope)
