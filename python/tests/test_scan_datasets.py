"""upperlim.scan(datasets=...): the combined scan of `upperlim scan --config`, compared number for
number with the command line on the inputs of examples/combine, and its refusals of bad input."""
import json
import math
import os
import subprocess

import numpy as np
import pytest

import upperlim

EXAMPLE = os.path.join(os.environ.get("UPPERLIM_SOURCE_ROOT", os.path.join(
    os.path.dirname(__file__), "..", "..")), "examples")


def _blocks(exposure_b=5e3):
    scan = os.path.join(EXAMPLE, "scan")
    common = {"spectra": os.path.join(scan, "signal_rates.csv"),
              "efficiency": os.path.join(scan, "efficiency.csv"),
              "background_spectrum": os.path.join(scan, "background.csv")}
    return [dict(common, name="A", events=os.path.join(scan, "events.csv"), exposure=1e4,
                 window=[2, 50], background_model_only=True),
            dict(common, name="B", events=os.path.join(EXAMPLE, "combine", "events_b.csv"),
                 exposure=exposure_b, window=[5, 60])]


def _yaml_value(v):
    return "[%r, %r]" % tuple(float(x) for x in v) if isinstance(v, list) else \
        ("true" if v is True else "false" if v is False else repr(v) if not isinstance(v, str)
         else v)


def _cli(tool, tmp_path, blocks, settings):
    """The command line's JSON record of the same scan."""
    lines = ["%s: %s" % (k, _yaml_value(v)) for k, v in settings.items()] + ["datasets:"]
    for b in blocks:
        keys = list(b)
        lines.append("  - %s: %s" % (keys[0], _yaml_value(b[keys[0]])))
        lines += ["    %s: %s" % (k, _yaml_value(b[k])) for k in keys[1:]]
    config = tmp_path / "c.yaml"
    config.write_text("\n".join(lines) + "\n")
    p = subprocess.run([tool, "scan", "--config", str(config), "--out", str(tmp_path / "out"),
                        "--threads", "2", "--tables", upperlim.default_table_folder()],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    return json.loads((tmp_path / "out.json").read_text())


def _same(a, b):
    return (math.isnan(a) and math.isnan(b)) if (a is None or math.isnan(a)) else a == b


@pytest.mark.parametrize("method, settings", [
    # concatenate with the combination's band (30 pseudo-experiments per mass keep it short)
    ("concatenate", {"expected": 30, "expected_seed": 7}),
    # minimum at the fewest trials allowed, a seed of its own
    ("minimum", {"trials": 1000, "seed": 5}),
])
def test_combined_scan_gives_the_command_lines_numbers(tool, tmp_path, method, settings):
    blocks = _blocks()
    j = _cli(tool, tmp_path, blocks, dict({"sigma0": 1e-45, "method": method}, **settings))
    r = upperlim.scan(sigma0=1e-45, datasets=blocks, method=method, threads=2,
                      expected=settings.get("expected", 0), seed=settings.get("expected_seed", 1),
                      trials=settings.get("trials", 20000), trials_seed=settings.get("seed", 1))
    assert len(r) == len(j["masses"]) == 30
    assert r.attrs["datasets"] == ["A", "B"]
    for i, row in enumerate(j["masses"]):
        nan = float("nan")  # the JSON's null
        assert r["mass"][i] == row["mass"]
        assert r["status"][i] == row["status"]
        for col in ("sigma_limit", "sigma_uncertainty"):
            want = row[col] if row[col] is not None else nan
            assert _same(want, r[col][i]), (i, col, want, r[col][i])
        for d in row["datasets"]:
            want = d["sigma_limit"] if d["sigma_limit"] is not None else nan
            assert _same(want, r[d["name"] + "_sigma_limit"][i]), (i, d["name"])
            assert r[d["name"] + "_events"][i] == d["events"]
            assert r[d["name"] + "_mu0"][i] == d["mu0"]
        if "expected" in row:
            for part in ("median", "low68", "high68", "low95", "high95"):
                assert r["expected_" + part][i] == row["expected"][part], (i, part)
            assert r["expected_count"][i] == row["expected"]["count"]
    # Both data sets take part at most masses (the comparison is not one of empty columns).
    both = np.isfinite(r["A_sigma_limit"]) & np.isfinite(r["B_sigma_limit"])
    assert both.sum() > 10 and np.all(np.isfinite(r["sigma_limit"][both]))


def test_in_memory_data_sets_give_the_files_numbers():
    blocks = _blocks()
    events = np.loadtxt(blocks[1]["events"], delimiter=",", skiprows=1, ndmin=2)[:, 1]
    eff = np.loadtxt(blocks[1]["efficiency"], delimiter=",", skiprows=1, ndmin=2, comments="#")
    memory = [blocks[0], dict(blocks[1], events=events, efficiency=eff[:, :2])]
    a = upperlim.scan(sigma0=1e-45, datasets=blocks, as_frame=False)
    b = upperlim.scan(sigma0=1e-45, datasets=memory, as_frame=False)
    for col in ("sigma_limit", "A_sigma_limit", "B_sigma_limit", "B_events"):
        np.testing.assert_array_equal(a[col], b[col])
    # A larger exposure of B lowers its own limit and the combined one.
    c = upperlim.scan(sigma0=1e-45, datasets=_blocks(exposure_b=5e4), as_frame=False)
    ok = np.isfinite(a["B_sigma_limit"])
    assert np.all(c["B_sigma_limit"][ok] < a["B_sigma_limit"][ok])
    with pytest.raises(ValueError, match="upperlim scan --config"):
        upperlim.scan(sigma0=1e-45, datasets=blocks).write("x")


def _bad(change):
    blocks = _blocks()
    args = {"sigma0": 1e-45, "datasets": blocks}
    change(args, blocks)
    return args


@pytest.mark.parametrize("change, words", [
    (lambda a, b: b[0].update(event="x"), r'datasets\[0\]: unknown key "event"'),
    (lambda a, b: b[1].pop("events"), "datasets: B: events and spectra are needed"),
    (lambda a, b: b[1].update(name="A"), 'datasets: name "A" is given twice'),
    (lambda a, b: b[0].update(window=[50, 2]), "datasets: A: window is not a range"),
    (lambda a, b: b[0].update(exposure=-1.0), "datasets: A: exposure is not a positive"),
    (lambda a, b: b[0].update(events="/nonexistent/e.csv"), "datasets: A: .*nonexistent"),
    (lambda a, b: b[1].update(spectra={10.0: ([1.0, 100.0], [1.0, 1.0])}),
     "datasets: B: its spectra do not hold the masses of A's"),
    (lambda a, b: a.update(events=[1.0]), "datasets: events go in the data sets' dicts"),
    (lambda a, b: a.update(datasets=[]), "datasets: a list"),
    (lambda a, b: a.update(datasets={"name": "A"}), "datasets: a sequence"),
    (lambda a, b: a.pop("sigma0"), "sigma0: the reference cross-section is needed"),
    (lambda a, b: a.update(sigma0=-1.0), "sigma0 is not a positive number"),
    (lambda a, b: a.update(method="best"), 'method: unknown method "best"'),
    (lambda a, b: a.update(cl=1.5), "cl: 1.5 is out of the permissible"),
    (lambda a, b: a.update(method="minimum", trials=10), "trials: trials 10 is below 1000"),
    (lambda a, b: a.update(expected=-1), "expected is not a count"),
    (lambda a, b: a.update(compare="none"), "compare: a combined scan computes no"),
])
def test_bad_input_raises_value_error_naming_the_argument(change, words):
    with pytest.raises(ValueError, match=words):
        upperlim.scan(**_bad(change))
