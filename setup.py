"""Builds the extension quenra3._quenra3 with the repository's CMake build (see pyproject.toml)."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures the engine with QUENRA3_BUILD_PYTHON for the interpreter running this build,
    builds the extension target only, and copies it where setuptools installs from."""

    def build_extension(self, ext: Extension) -> None:
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQUENRA3_BUILD_PYTHON=ON",
            "-DQUENRA3_BUILD_TESTS=OFF",
            "-DQUENRA3_BUILD_HOST=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_quenra3", "-j", jobs], check=True)
        built = sorted((build_dir / "python" / "quenra3").glob("_quenra3*" + Path(self.get_ext_filename(ext.name)).suffix))
        if not built:
            raise RuntimeError(f"the CMake build left no extension in {build_dir / 'python' / 'quenra3'}")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[-1], target)


setup(ext_modules=[CMakeExtension("quenra3._quenra3")], cmdclass={"build_ext": CMakeBuild})
