"""`pip install .` as a user types it: a virtual environment made from this interpreter (numpy and
pandas from the system), the package built by setup.py through the project's CMake, imported
from an unrelated folder with its tables inside the package, giving the build tree's numbers, and
`pip uninstall` leaving nothing behind.

The CMake folder of the pip build is kept in the ctest build folder (UPPERLIM_BUILD_DIR/python-pip),
so only the first run builds the extension's libraries (the python target alone, 4 jobs)."""
import json
import os
import re
import subprocess
import sys

import pytest

import upperlim

SOURCE_ROOT = os.environ.get("UPPERLIM_SOURCE_ROOT", "")
BUILD_DIR = os.environ.get("UPPERLIM_BUILD_DIR", "")

# Run inside the environment: where the package lies, its version, its default tables, a limit
# and a scan of the example data set (arrays in, so that pandas is not needed to compare).
PROBE = r"""
import json, os, sys
import numpy as np
import upperlim
from importlib import metadata
t = upperlim.Tables()
r = upperlim.limit([0.05, 0.31, 0.62, 0.9], cl=0.95)
ex = sys.argv[1]
s = upperlim.scan(ex + "/events.csv", ex + "/signal_rates.csv", sigma0=1e-45, exposure=1e4,
                  window=(2, 50), efficiency=ex + "/efficiency.csv", as_frame=False)
print(json.dumps({
    "file": os.path.realpath(upperlim.__file__),
    "core": os.path.realpath(upperlim._core.__file__),
    "version": upperlim.__version__,
    "metadata_version": metadata.version("upperlim"),
    "tables": os.path.realpath(t.path),
    "source_tables": upperlim._paths.SOURCE_TABLES,
    "files": sorted(f["name"] for f in t.files),
    "specified_files": sorted(f["name"] for f in upperlim.Tables(levels="specified").files),
    "limit": r.limit, "iflag": r.iflag,
    "sigma_limit": [float(x) for x in s["sigma_limit"]],
}))
"""


def _run(cmd, **kw):
    p = subprocess.run(cmd, capture_output=True, text=True, **kw)
    assert p.returncode == 0, "%s\n%s\n%s" % (" ".join(cmd), p.stdout[-4000:], p.stderr[-4000:])
    return p.stdout


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    if not SOURCE_ROOT or not BUILD_DIR:
        pytest.skip("UPPERLIM_SOURCE_ROOT and UPPERLIM_BUILD_DIR name the tree and its build")
    env_dir = tmp_path_factory.mktemp("venv") / "env"
    _run([sys.executable, "-m", "venv", "--system-site-packages", str(env_dir)])
    return env_dir


def _table_names():
    """The seven table file names, from their one list (tables/table_names.h)."""
    with open(os.path.join(SOURCE_ROOT, "tables", "table_names.h"), encoding="utf-8") as f:
        names = re.findall(r'"([A-Za-z_]+\.txt)"', f.read())
    assert len(names) >= 7, names
    return names


def _site_packages(env_dir):
    python = str(env_dir / "bin" / "python")
    return _run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"]).strip()


def test_pip_installs_imports_computes_and_uninstalls_cleanly(venv, tmp_path, tool):
    python = str(venv / "bin" / "python")
    site = _site_packages(venv)
    before = set(os.listdir(site))
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)  # the build tree's package must not be the one found
    env.update(UPPERLIM_PIP_BUILD_DIR=os.path.join(BUILD_DIR, "python-pip"), UPPERLIM_PIP_JOBS="4",
               CMAKE=os.environ.get("UPPERLIM_CMAKE", "cmake"), PIP_DISABLE_PIP_VERSION_CHECK="1")
    # --no-index: nothing is looked up on a package index (numpy comes from the system).
    _run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", SOURCE_ROOT],
         env=env, cwd=str(tmp_path))

    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out = json.loads(_run([python, "-c", PROBE, os.path.join(SOURCE_ROOT, "examples", "scan")],
                          env=env, cwd=str(elsewhere)))
    package = os.path.realpath(os.path.join(site, "upperlim"))
    assert out["file"] == os.path.join(package, "__init__.py")
    assert os.path.dirname(out["core"]) == package
    # The tables the package carries, not the source tree's.
    assert out["tables"] == os.path.join(package, "tables")
    assert out["source_tables"] == ""  # no way back into the source tree, which may be gone
    # (the critical values below 54.5 of the default, deficit levels from the package's deficit/)
    deficit = {"CMaxfLow.txt": "deficit/CMaxfLow.txt", "CMaxflowNew.txt": "deficit/CMaxflowNew.txt"}
    assert out["files"] == sorted(deficit.get(n, n) for n in _table_names())
    assert out["specified_files"] == sorted(_table_names())
    # One version: the command line's, the package's and pip's.
    tool_version = _run([tool, "--version"]).splitlines()[0]
    assert tool_version == "upperlim " + out["version"]
    assert out["version"] == out["metadata_version"] == upperlim.__version__
    # The installed module computes exactly what the build tree's does.
    r = upperlim.limit([0.05, 0.31, 0.62, 0.9], cl=0.95)
    assert (out["limit"], out["iflag"]) == (r.limit, r.iflag)
    ex = os.path.join(SOURCE_ROOT, "examples", "scan")
    s = upperlim.scan(ex + "/events.csv", ex + "/signal_rates.csv", sigma0=1e-45, exposure=1e4,
                      window=(2, 50), efficiency=ex + "/efficiency.csv", as_frame=False)
    assert out["sigma_limit"] == [float(x) for x in s["sigma_limit"]]

    _run([python, "-m", "pip", "uninstall", "-y", "upperlim"], env=env, cwd=str(tmp_path))
    assert set(os.listdir(site)) == before
    p = subprocess.run([python, "-c", "import upperlim"], capture_output=True, text=True, env=env,
                       cwd=str(elsewhere))
    assert p.returncode != 0 and "No module named 'upperlim'" in p.stderr
