"""Every Python snippet of docs/python.md runs, in order, in one namespace, from a folder holding
a copy of examples/scan/."""
import os
import re
import shutil
import warnings

import pytest

import upperlim
from conftest import SOURCE_ROOT

DOC = os.path.join(SOURCE_ROOT, "docs", "python.md")


def _snippets():
    text = open(DOC).read()
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)


def test_the_tutorial_has_snippets():
    # The regular expression finds the blocks (a tutorial of no runnable code passes nothing).
    assert len(_snippets()) >= 6


def test_the_tutorial_runs(tmp_path, monkeypatch, capsys):
    shutil.copytree(os.path.join(SOURCE_ROOT, "examples", "scan"), tmp_path / "examples" / "scan")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__tutorial__"}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for k, code in enumerate(_snippets()):
            exec(compile(code, "%s, snippet %d" % (DOC, k + 1), "exec"), namespace)
    out = capsys.readouterr().out
    # What the text says the snippets show.
    assert "fractions[1]: signal fraction 1.4 is outside [0, 1]" in out
    assert isinstance(namespace["r"], upperlim.Result)
    assert len(namespace["results"]) == 200
    assert any("outside the window" in str(w.message) for w in caught
               if issubclass(w.category, upperlim.UpperlimWarning))
    assert (tmp_path / "exclusion.png").stat().st_size > 5000
    # The frame read from the CSV files is the scan from the paths.
    import pandas as pd
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", upperlim.UpperlimWarning)
        from_paths = upperlim.scan(
            "examples/scan/events.csv", "examples/scan/signal_rates.csv", sigma0=1e-45, exposure=1e4,
            window=(2, 50), efficiency="examples/scan/efficiency.csv",
            background_spectrum="examples/scan/background.csv", background_model_only=True,
            expected=200, seed=7)
    pd.testing.assert_frame_equal(namespace["result"], from_paths, check_like=False)
