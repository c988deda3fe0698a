"""The tutorial notebook examples/notebooks/tutorial.ipynb runs from start to end under Debian's
jupyter-nbconvert and ipykernel (on a copy, beside a copy of examples/scan/), shows its plots and
writes the scan's files; the committed notebook carries no outputs."""
import base64
import json
import os
import re
import shutil
import subprocess

import pytest

SOURCE_ROOT = os.environ.get("UPPERLIM_SOURCE_ROOT", "")
NOTEBOOK = os.path.join(SOURCE_ROOT, "examples", "notebooks", "tutorial.ipynb")


def test_the_committed_notebook_has_no_outputs():
    with open(NOTEBOOK) as f:
        nb = json.load(f)
    code = [c for c in nb["cells"] if c["cell_type"] == "code"]
    assert len(code) >= 8
    assert all(c["outputs"] == [] and c["execution_count"] is None for c in code)


def test_the_notebook_runs_and_draws_its_plots(tmp_path):
    nbconvert = shutil.which("jupyter-nbconvert")
    if nbconvert is None:
        pytest.skip("jupyter-nbconvert (Debian package jupyter-nbconvert) is not installed")
    pd = pytest.importorskip("pandas")
    yaml = pytest.importorskip("yaml")
    examples = tmp_path / "examples"
    shutil.copytree(os.path.join(SOURCE_ROOT, "examples", "notebooks"), examples / "notebooks")
    shutil.copytree(os.path.join(SOURCE_ROOT, "examples", "scan"), examples / "scan")
    folder = examples / "notebooks"
    # The kernel inherits this environment (PYTHONPATH names the package under test); the inline
    # backend keeps the figures as PNG outputs.
    env = dict(os.environ)
    env.pop("MPLBACKEND", None)
    p = subprocess.run([nbconvert, "--to", "notebook", "--execute", "--output", "executed.ipynb",
                        "--ExecutePreprocessor.timeout=240", "tutorial.ipynb"],
                       cwd=str(folder), env=env, capture_output=True, text=True, timeout=280)
    assert p.returncode == 0, p.stderr[-4000:]
    with open(folder / "executed.ipynb") as f:
        nb = json.load(f)
    outputs = [o for c in nb["cells"] if c["cell_type"] == "code" for o in c["outputs"]]
    assert not [o for o in outputs if o["output_type"] == "error"]
    images = [base64.b64decode(o["data"]["image/png"]) for o in outputs
              if "image/png" in o.get("data", {})]
    assert len(images) >= 2 and all(i[:8] == b"\x89PNG\r\n\x1a\n" and len(i) > 10000 for i in images)
    text = "".join("".join(o.get("text", "")) for o in outputs)
    assert "fraction of limits >= 5:" in text
    # The combined limits of both methods, each below the weaker data set's own limit.
    combined = [l for l in text.splitlines() if "strength below" in l]
    assert [l.split(":")[0].strip() for l in combined] == ["concatenate", "minimum"]
    for line in combined:
        limit, own_a, own_b = (float(x) for x in re.findall(
            r"below ([\d.e+-]+) at .*A alone ([\d.e+-]+), .*B alone ([\d.e+-]+)\)", line)[0])
        assert 0 < limit <= max(own_a, own_b)
    # The comparison table of the one list: the optimum interval and the three other methods.
    tables = "".join("".join(o["data"].get("text/plain", "")) for o in outputs if "data" in o)
    for method in ("optimum interval", "poisson", "maximum_gap", "feldman_cousins"):
        assert method in tables

    # The files the notebook wrote: the HEPData table holds the CSV's observed limits.
    out = folder / "tutorial_output"
    assert sorted(os.listdir(out)) == sorted(
        "exclusion" + e for e in (".csv", ".json", ".yaml", ".submission.yaml", ".png", ".svg"))
    csv = pd.read_csv(out / "exclusion.csv", float_precision="round_trip")
    sigma = [c for c in csv.columns if c.startswith("sigma_limit")][0]
    with open(out / "exclusion.yaml") as f:
        table = yaml.safe_load(f)
    observed = [v["value"] for v in table["dependent_variables"][0]["values"]]
    assert observed == pytest.approx(csv[sigma].tolist(), rel=1e-15)
    # Observed, median, four band edges, and the scan's default compared methods (Poisson,
    # maximum gap), whose values are the CSV's sigma columns.
    assert len(table["dependent_variables"]) == 8
    for k, name in ((6, "sigma_poisson"), (7, "sigma_maximum_gap")):
        column = [c for c in csv.columns if c.startswith(name)][0]
        values = [v["value"] for v in table["dependent_variables"][k]["values"]]
        assert values == pytest.approx(csv[column].tolist(), rel=1e-15)
