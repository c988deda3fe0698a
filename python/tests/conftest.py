"""Shared fixtures of the package's tests: the command-line tool to compare with, the source
tree, the default tables.

Under ctest (UPPERLIM_PYTEST_STRICT=1) a skipped test is a failure: every package these tests
need is in debian-packages.txt, so a skip can only hide a fault.
"""
import json
import os
import subprocess

import pytest

STRICT = os.environ.get("UPPERLIM_PYTEST_STRICT") == "1"
SOURCE_ROOT = os.environ.get(
    "UPPERLIM_SOURCE_ROOT",
    os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if STRICT and report.skipped and not hasattr(report, "wasxfail"):
        report.outcome = "failed"
        report.longrepr = "skipped in a strict run (UPPERLIM_PYTEST_STRICT=1): %s" % (report.longrepr,)


def pytest_sessionfinish(session, exitstatus):
    if STRICT and session.testscollected == 0:
        session.exitstatus = 1


@pytest.fixture(scope="session")
def tool():
    path = os.environ.get("UPPERLIM_TOOL")
    if not path or not os.path.exists(path):
        pytest.skip("the command-line tool (UPPERLIM_TOOL) is not there")
    return path


@pytest.fixture(scope="session")
def source_root():
    return SOURCE_ROOT


@pytest.fixture(scope="session")
def tables():
    import upperlim
    return upperlim.Tables()


def run_tool(tool, args, events_text=None, tmp_path=None):
    """Runs `upperlim ARGS [events file]`; returns (status, stdout, stderr)."""
    cmd = [tool] + list(args)
    if events_text is not None:
        path = os.path.join(str(tmp_path), "events.txt")
        with open(path, "w") as f:
            f.write(events_text)
        cmd.append(path)
    p = subprocess.run(cmd, capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def tool_json(tool, tmp_path, fc, fb=None, cl=0.9, fmin_index=1, background=0.0, roots="last"):
    lines = []
    for i, f in enumerate(fc):
        lines.append(repr(float(f)) if fb is None else "%r %r" % (float(f), float(fb[i])))
    args = ["--json", "--cl", repr(cl), "--fmin-index", str(fmin_index),
            "--background", repr(float(background)), "--roots", roots]
    status, out, err = run_tool(tool, args, "\n".join(lines) + "\n", tmp_path)
    assert status in (0, 3), err
    return json.loads(out)
