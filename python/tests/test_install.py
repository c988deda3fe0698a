"""cmake --install puts the package where the prefix's interpreter finds it, with the installed
tables as its default; the extension holds no path to the interfaces that end the run."""
import os
import shutil
import subprocess
import sys

import pytest

import upperlim


def test_the_extension_does_not_contain_the_stopping_interface():
    # UpperLim and fup (the specified interface, which stops the run on bad arguments and reads
    # the default tables) are not linked in: nothing in the module calls them.
    nm = shutil.which("nm")
    assert nm, "nm (binutils) is needed"
    out = subprocess.run([nm, "-C", "--defined-only", upperlim._core.__file__],
                         capture_output=True, text=True, check=True).stdout
    names = {line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2}
    # The module's entry point shows that nm read the symbol table; the engine's own functions
    # may be inlined away under link-time optimisation (Release builds), so they are not asked for.
    assert "PyInit__core" in names
    assert not any(n.startswith("UpperLim(") or n.startswith("fup(") for n in names)


def test_install_into_a_prefix(tmp_path):
    build = os.environ.get("UPPERLIM_BUILD_DIR")
    cmake = os.environ.get("UPPERLIM_CMAKE", "cmake")
    dest = os.environ.get("UPPERLIM_PYTHON_INSTALL_DIR")
    if not build or not dest:
        pytest.skip("UPPERLIM_BUILD_DIR and UPPERLIM_PYTHON_INSTALL_DIR name the build")
    prefix = tmp_path / "prefix"
    p = subprocess.run([cmake, "--install", build, "--prefix", str(prefix)],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    package = prefix / dest / "upperlim"
    assert (package / "__init__.py").exists()
    # The installed package alone (not the build tree's), from an unrelated folder.
    code = ("import upperlim, os; print(os.path.realpath(upperlim.__file__)); "
            "print(os.path.realpath(upperlim.Tables().path)); print(upperlim.limit([]).limit)")
    env = dict(os.environ, PYTHONPATH=str(prefix / dest))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    module, tables, limit = run.stdout.splitlines()
    assert module == os.path.realpath(package / "__init__.py")
    assert tables == os.path.realpath(prefix / "share" / "upperlim" / "tables")
    assert float(limit) == pytest.approx(2.302585092994046, rel=1e-15)
    # Under /usr/local or /usr the same relative folder is on Debian's interpreter's path.
    if dest.startswith("lib/python3") and dest.endswith("dist-packages"):
        assert os.path.join("/usr/local", dest) in sys.path or os.path.join("/usr", dest) in sys.path


def test_the_public_names_are_those_of_all():
    # dir() shows the package's own names, not the modules it uses (numpy, os, ...).
    public = {n for n in dir(upperlim) if not n.startswith("_")}
    assert public == set(upperlim.__all__) - {"__version__"}
    for helper in ("np", "os", "math", "threading", "warnings", "namedtuple", "numbers", "operator"):
        assert not hasattr(upperlim, helper), helper
    assert upperlim.__version__.count(".") == 2
    # from upperlim import * gives exactly __all__.
    namespace = {}
    exec("from upperlim import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(upperlim.__all__)
