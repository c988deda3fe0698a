"""The build of `pip install .`: the extension upperlim._core comes from the project's CMake build
(python/CMakeLists.txt), not from setuptools' compiler, so that the module pip installs is the one
the tests check, built with the same flags.

build_ext configures a CMake build folder of its own (tests and benchmarks off, the tables inside
the package), builds the target upperlim_python only, and installs the CMake component `python`
(the .py files, the extension, the version and table paths, the tables with their deficit/ subfolder) into the wheel's
folder. The CMake folder is kept, so a second `pip install .` rebuilds only what changed.

Environment:
  UPPERLIM_PIP_BUILD_DIR  folder of setuptools' build and the CMake build (default build/pip in
                          the source tree)
  UPPERLIM_PIP_JOBS       parallel compile jobs (default 4)
  CMAKE                   the cmake program (default: cmake on PATH)
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
BUILD_BASE = os.path.abspath(os.environ.get("UPPERLIM_PIP_BUILD_DIR") or
                             os.path.join(ROOT, "build", "pip"))
os.makedirs(BUILD_BASE, exist_ok=True)  # egg_info writes there


def project_version():
    """The version of project(upperlim VERSION x.y.z) in CMakeLists.txt: the tool's version."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(\s*upperlim\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if not m:
        raise RuntimeError("CMakeLists.txt: no project(upperlim VERSION ...) line")
    return m.group(1)


class CMakeBuild(build_ext):
    """Builds and installs the package through CMake (see the module's comment)."""

    def run(self):
        cmake = os.environ.get("CMAKE") or shutil.which("cmake")
        if not cmake:
            raise RuntimeError("cmake is needed to build upperlim (Debian package cmake)")
        folder = os.path.join(BUILD_BASE, "cmake")
        # The interpreter whose headers and ABI the extension is built for. Its real path: a
        # virtual environment's python is a link to it, and the kept CMake folder then stays
        # valid for the next environment made from the same interpreter.
        python = os.path.realpath(sys.executable)
        configure = [cmake, "-S", ROOT, "-B", folder,
                     "-DPython3_EXECUTABLE=" + python,
                     "-DUPPERLIM_BUILD_TESTS=OFF",
                     "-DUPPERLIM_BUILD_BENCHMARKS=OFF",
                     "-DUPPERLIM_BUILD_PYTHON=ON",
                     "-DUPPERLIM_PYTHON_TABLES_IN_PACKAGE=ON",
                     "-DUPPERLIM_PYTHON_INSTALL_DIR=."]
        if not os.path.exists(os.path.join(folder, "CMakeCache.txt")) and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("UPPERLIM_PIP_JOBS", "4")
        self._run(configure)
        self._run([cmake, "--build", folder, "--target", "upperlim_python", "-j", jobs])
        # Into the folder the wheel is made from; the packaged extension without debug symbols.
        self._run([cmake, "--install", folder, "--component", "python", "--strip",
                   "--prefix", os.path.abspath(self.build_lib)])

    def _run(self, command):
        print(" ".join(command), flush=True)
        subprocess.run(command, check=True)

    def get_outputs(self):
        # The extension as the CMake install named it (its suffix is the interpreter's).
        return [os.path.join(self.build_lib, "upperlim", name)
                for name in os.listdir(os.path.join(self.build_lib, "upperlim"))
                if name.startswith("_core.") and name.endswith(".so")] \
            if os.path.isdir(os.path.join(self.build_lib, "upperlim")) else []


setup(
    version=project_version(),
    packages=["upperlim"],
    package_dir={"": "python"},
    # Placeholder: marks the wheel as a platform wheel; CMakeBuild builds the real extension.
    ext_modules=[Extension("upperlim._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
    options={
        "build": {"build_base": os.path.join(BUILD_BASE, "setuptools")},
        "egg_info": {"egg_base": BUILD_BASE},
    },
)
