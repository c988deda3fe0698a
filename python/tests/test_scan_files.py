"""ScanResult.write(prefix) against `upperlim scan --out PREFIX` on the same inputs: the same CSV,
HEPData YAML and plot byte for byte, the same JSON record except that it names the Python call's
settings in place of the command line; units carried from the call into the files and the plot."""
import json
import os
import platform
import re
import subprocess
import warnings

import numpy as np
import pytest

import upperlim

pd = pytest.importorskip("pandas")

EXAMPLE = os.path.join(os.environ.get("UPPERLIM_SOURCE_ROOT", ""), "examples", "scan")


def _example(name):
    return os.path.join(EXAMPLE, name)


def _cli(tool, prefix, args):
    p = subprocess.run([tool, "scan"] + args + ["--no-progress", "--out", str(prefix)],
                       capture_output=True, text=True)
    assert p.returncode in (0, 3), p.stderr


def _scan(**kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", upperlim.UpperlimWarning)
        return upperlim.scan(**kw)


def _read(path):
    with open(path, "rb") as f:
        return f.read()


# (case, Python arguments, command-line arguments): the example with bands, a background model and
# units of its own; the same scan from frames (no input files to record); precomputed fractions
# with a known background.
CASES = [
    ("files with bands and units",
     dict(events=_example("events.csv"), spectra=_example("signal_rates.csv"), sigma0=1e-45,
          exposure=1e4, window=(2, 50), efficiency=_example("efficiency.csv"),
          background_spectrum=_example("background.csv"), background_model_only=True,
          expected=20, seed=7, threads=2, mass_unit="MeV", sigma_unit="pb", energy_unit="eV"),
     ["--events", _example("events.csv"), "--spectra", _example("signal_rates.csv"),
      "--sigma0", "1e-45", "--exposure", "1e4", "--window", "2:50",
      "--efficiency", _example("efficiency.csv"), "--background-spectrum", _example("background.csv"),
      "--background-model-only", "--expected", "20", "--seed", "7", "--threads", "2",
      "--mass-unit", "MeV", "--sigma-unit", "pb", "--energy-unit", "eV"]),
    ("fractions with a known background",
     dict(fractions="FRACTIONS", background=1.5, cl=0.95, fmin_index=2),
     ["--fractions", "FRACTIONS", "--background", "1.5", "--cl", "0.95", "--fmin-index", "2"]),
]


@pytest.fixture
def fractions_file(tmp_path):
    path = tmp_path / "fractions.csv"
    path.write_text("mass,sigma0,mu0,fs,fb\n10,1e-45,8,0.1,0.05\n10,1e-45,8,0.5,0.3\n"
                    "10,1e-45,8,0.9,0.85\n20,2e-45,5,,\n30,1e-45,3,0.5,0.5\n")
    return str(path)


@pytest.mark.parametrize("case,kwargs,args", CASES, ids=[c[0] for c in CASES])
def test_write_gives_the_files_of_the_command_line(tool, tmp_path, tables, fractions_file,
                                                   case, kwargs, args):
    kwargs = {k: fractions_file if v == "FRACTIONS" else v for k, v in kwargs.items()}
    args = [fractions_file if a == "FRACTIONS" else a for a in args]
    # One prefix name in two folders (the submission file names its data file).
    (tmp_path / "cli").mkdir()
    (tmp_path / "py").mkdir()
    _cli(tool, tmp_path / "cli" / "out", args)
    result = _scan(tables=tables, **kwargs)
    written = result.write(tmp_path / "py" / "out")
    assert sorted(os.path.basename(p) for p in written) == sorted(
        "out" + e for e in (".csv", ".json", ".yaml", ".submission.yaml", ".png", ".svg"))
    assert sorted(os.listdir(tmp_path / "py")) == sorted(os.listdir(tmp_path / "cli"))
    for ext in (".csv", ".yaml", ".submission.yaml", ".svg"):
        assert _read(tmp_path / "py" / ("out" + ext)) == _read(tmp_path / "cli" / ("out" + ext)), ext
    assert _read(tmp_path / "py" / "out.png")[:8] == b"\x89PNG\r\n\x1a\n"

    cli = json.loads(_read(tmp_path / "cli" / "out.json"))
    py = json.loads(_read(tmp_path / "py" / "out.json"))
    call = py.pop("call")
    assert cli.pop("command")[0] == "upperlim scan" and "command" not in py
    # The dates of the two runs (to the second) may differ.
    dates = [d["provenance"].pop("date") for d in (py, cli)]
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", d) for d in dates)
    assert py == cli  # the numbers, settings, units, provenance (input digests, tables) alike
    assert call["function"] == "upperlim.scan" and call["numpy"] == np.__version__
    assert call["python"] == platform.python_version()
    for k, v in kwargs.items():
        assert call["arguments"][k] == (list(v) if isinstance(v, tuple) else v), k
    assert py["provenance"]["inputs"]  # the files read, with their SHA-256


def test_a_scan_of_frames_records_its_inputs_in_the_call(tool, tmp_path, tables):
    read = lambda n: pd.read_csv(_example(n), comment="#", float_precision="round_trip")
    _cli(tool, tmp_path / "cli", ["--events", _example("events.csv"), "--spectra",
                                  _example("signal_rates.csv"), "--sigma0", "1e-45",
                                  "--window", "2:50", "--no-plot"])
    result = _scan(events=read("events.csv"), spectra=read("signal_rates.csv"), sigma0=1e-45,
                   window=(2, 50), tables=tables)
    result.write(str(tmp_path / "py"), plot=False)
    assert not (tmp_path / "py.png").exists()
    assert _read(tmp_path / "py.csv") == _read(tmp_path / "cli.csv")
    py = json.loads(_read(tmp_path / "py.json"))
    assert py["provenance"]["inputs"] == []
    events = read("events.csv")
    assert py["call"]["arguments"]["events"] == "DataFrame of %d rows (columns %s)" % (
        len(events), ", ".join(events.columns))


def test_write_uses_the_scans_numbers_and_the_dict_form_writes_too(tmp_path, tables):
    kw = dict(events=_example("events.csv"), spectra=_example("signal_rates.csv"), sigma0=1e-45,
              window=(2, 50), tables=tables)
    frame = _scan(**kw)
    first = frame["sigma_limit"].to_numpy().copy()
    frame["sigma_limit"] = 0.0  # the caller's change of the table does not reach the files
    frame.write(tmp_path / "a", plot=False)
    arrays = _scan(as_frame=False, **kw)
    assert isinstance(arrays, upperlim.ScanArrays) and arrays.mass_unit == "GeV"
    arrays.write(tmp_path / "b", plot=False)
    assert _read(tmp_path / "a.csv") == _read(tmp_path / "b.csv")
    back = pd.read_csv(tmp_path / "a.csv", float_precision="round_trip")
    assert np.array_equal(back["sigma_limit_cm^2"].to_numpy(), first, equal_nan=True)


def test_write_refuses_what_the_command_line_refuses(tmp_path, tables):
    events = tmp_path / "events.csv"
    events.write_bytes(_read(_example("events.csv")))
    result = _scan(events=str(events), spectra=_example("signal_rates.csv"), sigma0=1e-45,
                   window=(2, 50), tables=tables)
    # An output over an input file, and a folder that does not exist: nothing is left behind.
    with pytest.raises(ValueError, match='would overwrite the input file'):
        result.write(str(tmp_path / "events.csv")[:-len(".csv")], plot=False)
    with pytest.raises(OSError, match="cannot write"):
        result.write(tmp_path / "missing" / "x", plot=False)
    assert sorted(os.listdir(tmp_path)) == ["events.csv"]
    with pytest.raises(TypeError):
        result.write(None)
    with pytest.raises(TypeError, match="mass_unit"):
        upperlim.scan(events=str(events), spectra=_example("signal_rates.csv"), sigma0=1e-45,
                      mass_unit=3, tables=tables)


def test_the_plot_takes_the_scans_units(tables):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    result = _scan(events=_example("events.csv"), spectra=_example("signal_rates.csv"),
                   sigma0=1e-45, window=(2, 50), mass_unit="TeV", sigma_unit="pb", tables=tables)
    assert (result.mass_unit, result.sigma_unit, result.energy_unit) == ("TeV", "pb", "keV")
    fig, ax = plt.subplots()
    upperlim.plot_exclusion(result, ax=ax)
    assert "TeV" in ax.get_xlabel() and "pb" in ax.get_ylabel()
    # A selection is a plain frame that keeps the units in attrs; explicit units win.
    part = result[result["mass"] < 100]
    assert type(part) is pd.DataFrame and part.attrs["units"]["mass"] == "TeV"
    upperlim.plot_exclusion(part, ax=ax, mass_unit="GeV/c^2")
    assert "GeV/c$^{2}$" in ax.get_xlabel() and "pb" in ax.get_ylabel()
    plt.close(fig)


def test_a_pickled_result_keeps_its_table_and_units_but_cannot_write(tmp_path, tables):
    import pickle
    result = _scan(events=_example("events.csv"), spectra=_example("signal_rates.csv"),
                   sigma0=1e-45, window=(2, 50), mass_unit="TeV", tables=tables)
    back = pickle.loads(pickle.dumps(result))
    pd.testing.assert_frame_equal(back, result)
    assert back.mass_unit == "TeV" and back.attrs == result.attrs
    with pytest.raises(ValueError, match="pickled"):
        back.write(tmp_path / "x")
    assert os.listdir(tmp_path) == []


def test_write_takes_the_qualifiers_of_the_command_line(tool, tmp_path, tables):
    args = ["--events", _example("events.csv"), "--spectra", _example("signal_rates.csv"),
            "--sigma0", "1e-45", "--window", "2:50", "--no-plot",
            "--qualifier", "Target=Xe", "--qualifier", "Exposure=1 t y"]
    (tmp_path / "cli").mkdir()
    (tmp_path / "py").mkdir()
    _cli(tool, tmp_path / "cli" / "out", args)
    result = _scan(events=_example("events.csv"), spectra=_example("signal_rates.csv"),
                   sigma0=1e-45, window=(2, 50), tables=tables)
    result.write(tmp_path / "py" / "out", plot=False,
                 qualifiers={"Target": "Xe", "Exposure": "1 t y"})
    for ext in (".yaml", ".csv"):
        assert _read(tmp_path / "py" / ("out" + ext)) == _read(tmp_path / "cli" / ("out" + ext))
    assert b"Target" in _read(tmp_path / "py" / "out.yaml")
    with pytest.raises(ValueError, match="CL is written by the scan itself"):
        result.write(tmp_path / "x", plot=False, qualifiers=[("CL", "0.5")])
    with pytest.raises(ValueError, match="not a qualifier's name"):
        result.write(tmp_path / "x", plot=False, qualifiers=[("", "a")])
    with pytest.raises(TypeError, match="qualifiers"):
        result.write(tmp_path / "x", plot=False, qualifiers=["Target"])
    assert not list(tmp_path.glob("x*"))
