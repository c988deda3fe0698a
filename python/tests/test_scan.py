"""upperlim.scan against `upperlim scan` (its CSV) on the example data set, from files, pandas
frames and arrays; its checks and messages; the exclusion plot."""
import math
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import upperlim

pd = pytest.importorskip("pandas")

EXAMPLE = os.path.join(os.environ.get("UPPERLIM_SOURCE_ROOT", ""), "examples", "scan")


def _example(name):
    return os.path.join(EXAMPLE, name)


def _read(name, **kw):
    # round_trip: the same doubles as the scan's own reader gives for the file's text.
    return pd.read_csv(_example(name), comment="#", float_precision="round_trip", **kw)


def _cli_frame(tool, tmp_path, args):
    prefix = str(tmp_path / "cli")
    p = subprocess.run([tool, "scan"] + args + ["--no-plot", "--no-progress", "--out", prefix],
                       capture_output=True, text=True)
    assert p.returncode in (0, 3), p.stderr
    df = pd.read_csv(prefix + ".csv", float_precision="round_trip",
                     dtype={"flag_words": str, "status": str})
    # The CSV's names carry the default units; the frame's are the same names without them.
    df.columns = [re.sub(r"_(GeV|cm\^2|keV)$", "", c) for c in df.columns]
    return df, p.stderr


def _assert_same(got, cli):
    assert list(got.columns) == list(cli.columns)
    assert len(got) == len(cli)
    for c in cli.columns:
        a, b = got[c], cli[c]
        if c in ("flag_words", "status"):
            assert [x if isinstance(x, str) else "" for x in a] == \
                   [x if isinstance(x, str) else "" for x in b], c
        else:
            av = a.to_numpy(dtype=float, na_value=np.nan)
            bv = b.to_numpy(dtype=float, na_value=np.nan)
            assert np.array_equal(av, bv, equal_nan=True), (c, av, bv)


SPECTRA_ARGS = ["--sigma0", "1e-45", "--exposure", "1e4", "--window", "2:50", "--cl", "0.9"]


def _spectra_kwargs(**extra):
    kw = dict(sigma0=1e-45, exposure=1e4, window=(2, 50), cl=0.9)
    kw.update(extra)
    return kw


@pytest.fixture(scope="module")
def cli_expected(tool, tmp_path_factory):
    # The example with a background model and 40 pseudo-experiments per mass.
    tmp = tmp_path_factory.mktemp("cli")
    args = ["--events", _example("events.csv"), "--spectra", _example("signal_rates.csv"),
            "--efficiency", _example("efficiency.csv"),
            "--background-spectrum", _example("background.csv"), "--background-model-only",
            "--expected", "40", "--seed", "7", "--threads", "2"] + SPECTRA_ARGS
    return _cli_frame(tool, tmp, args)


def test_the_csv_reads_with_pandas_defaults_and_carries_its_units(tool, tmp_path):
    # pandas.read_csv(path) with no options: numbers come out as floats, the columns with a unit
    # name it (as --mass-unit, --sigma-unit and --energy-unit give it; a blank becomes _), and
    # no column hides a DataFrame attribute (the flag words were once a column named flags).
    prefix = str(tmp_path / "units")
    p = subprocess.run([tool, "scan", "--events", _example("events.csv"),
                        "--spectra", _example("signal_rates.csv"),
                        "--efficiency", _example("efficiency.csv"),
                        "--background-spectrum", _example("background.csv"),
                        "--background-model-only", "--expected", "10", "--seed", "7",
                        "--mass-unit", "GeV/c^2", "--sigma-unit", "cm^2", "--energy-unit", "keV nr",
                        "--no-plot", "--no-progress", "--out", prefix] + SPECTRA_ARGS,
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    df = pd.read_csv(prefix + ".csv")
    for c in ("mass_GeV/c^2", "sigma_limit_cm^2", "interval_low_energy_keV_nr",
              "interval_high_energy_keV_nr", "excluded_sigma_low_cm^2", "expected_median_cm^2",
              "expected_low95_cm^2", "expected_high68_cm^2"):
        assert c in df.columns, (c, list(df.columns))
        assert df[c].dtype == np.float64, c
    assert df["sigma_limit_cm^2"].notna().all()
    assert "flag_words" in df.columns
    assert not any(hasattr(pd.DataFrame, c) for c in df.columns), list(df.columns)
    # The numbers are those of the JSON, whose units say the same.
    import json
    j = json.load(open(prefix + ".json"))
    assert j["settings"]["units"] == {"mass": "GeV/c^2", "sigma": "cm^2", "energy": "keV nr"}
    assert [m["mass"] for m in j["masses"]] == df["mass_GeV/c^2"].tolist()


def test_scan_from_files_equals_the_tool(cli_expected, tables):
    cli, stderr = cli_expected
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        got = upperlim.scan(_example("events.csv"), _example("signal_rates.csv"),
                            efficiency=_example("efficiency.csv"),
                            background_spectrum=_example("background.csv"),
                            background_model_only=True, expected=40, seed=7, threads=3,
                            tables=tables, **_spectra_kwargs())
    _assert_same(got, cli)
    # The command line's warnings, as warnings.
    cli_warnings = [l[len("upperlim scan: warning: "):] for l in stderr.splitlines()
                    if l.startswith("upperlim scan: warning: ")]
    assert [str(x.message) for x in w if issubclass(x.category, upperlim.UpperlimWarning)] == cli_warnings
    assert cli_warnings  # two events lie outside the window
    assert got.attrs["events_outside"] == 2 and got.attrs["window"] == (2.0, 50.0)


def test_scan_from_frames_and_arrays_equals_the_tool(cli_expected, tables):
    cli, _ = cli_expected
    events = _read("events.csv")
    spectra = _read("signal_rates.csv")
    eff = _read("efficiency.csv")
    bkg = _read("background.csv")
    common = dict(background_model_only=True, expected=40, seed=7, threads=1, tables=tables,
                  **_spectra_kwargs())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", upperlim.UpperlimWarning)
        from_frames = upperlim.scan(events, spectra, efficiency=eff, background_spectrum=bkg, **common)
        # Plain arrays: the energies, {mass: (energies, rates)}, (energies, values) pairs.
        energy = spectra.iloc[:, 0].to_numpy()
        curves = {float(m): (energy, spectra[m].to_numpy()) for m in spectra.columns[1:]}
        from_arrays = upperlim.scan(events["energy_keV"].to_numpy(), curves,
                                    efficiency=eff.to_numpy(),
                                    background_spectrum=(bkg.iloc[:, 0], bkg.iloc[:, 1]), **common)
    _assert_same(from_frames, cli)
    _assert_same(from_arrays, cli)


def test_scan_with_a_known_background_equals_the_tool(tool, tmp_path, tables):
    # The background subtracted as known; long-form spectra written from the wide ones.
    spectra = _read("signal_rates.csv")
    long = spectra.melt(id_vars=spectra.columns[0], var_name="mass", value_name="rate")
    long = long.rename(columns={spectra.columns[0]: "energy"})[["mass", "energy", "rate"]]
    long["mass"] = long["mass"].astype(float)
    long = long[long["mass"] <= 100]
    path = tmp_path / "long.csv"
    long.to_csv(path, index=False)
    cli, _ = _cli_frame(tool, tmp_path, [
        "--events", _example("events.csv"), "--spectra", str(path),
        "--efficiency", _example("efficiency.csv"),
        "--background-spectrum", _example("background.csv")] + SPECTRA_ARGS)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", upperlim.UpperlimWarning)
        got = upperlim.scan(_read("events.csv"), pd.read_csv(path, float_precision="round_trip"),
                            efficiency=_example("efficiency.csv"),
                            background_spectrum=_example("background.csv"), tables=tables,
                            **_spectra_kwargs())
    _assert_same(got, cli)
    assert (got["mub"] > 0).all()


def test_scan_of_fractions_equals_the_tool(tool, tmp_path, tables):
    # Three masses: events with background fractions, a mass without events, and one whose
    # background alone is excluded (limit 0, flag 192).
    rows = [(10, 1e-45, 8.0, 0.1, 0.05), (10, 1e-45, 8.0, 0.5, 0.3), (10, 1e-45, 8.0, 0.9, 0.85),
            (20, 2e-45, 5.0, None, None),
            (30, 1e-45, 3.0, 0.5, 0.5)]
    frame = pd.DataFrame(rows, columns=["mass", "sigma0", "mu0", "fs", "fb"])
    path = tmp_path / "fractions.csv"
    with open(path, "w") as f:
        f.write("mass,sigma0,mu0,fs,fb\n")
        for r in rows:
            f.write(",".join("" if v is None else repr(v) for v in r) + "\n")
    cli, _ = _cli_frame(tool, tmp_path, ["--fractions", str(path), "--background", "6"])
    got = upperlim.scan(fractions=frame, background=6.0, tables=tables)
    _assert_same(got, cli)
    as_dict = upperlim.scan(fractions={c: frame[c].tolist() for c in frame.columns},
                            background=6.0, tables=tables, as_frame=False)
    _assert_same(pd.DataFrame({k: list(v) for k, v in as_dict.items()}), cli)
    assert "background-excludes-all" in got["flag_words"].tolist()


def test_scan_results_do_not_depend_on_the_threads(tables):
    kw = dict(efficiency=_example("efficiency.csv"), background_spectrum=_example("background.csv"),
              background_model_only=True, expected=25, seed=3, tables=tables, **_spectra_kwargs())
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", upperlim.UpperlimWarning)
        one = upperlim.scan(_example("events.csv"), _example("signal_rates.csv"), threads=1, **kw)
        many = upperlim.scan(_example("events.csv"), _example("signal_rates.csv"), threads=6, **kw)
    pd.testing.assert_frame_equal(one, many)


def test_the_dict_form_without_pandas(tables):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", upperlim.UpperlimWarning)
        d = upperlim.scan(_example("events.csv"), _example("signal_rates.csv"), as_frame=False,
                          tables=tables, **_spectra_kwargs())
        df = upperlim.scan(_example("events.csv"), _example("signal_rates.csv"), tables=tables,
                           **_spectra_kwargs())
    assert isinstance(d, dict) and list(d) == list(df.columns)
    assert np.array_equal(d["sigma_limit"], df["sigma_limit"].to_numpy())
    assert isinstance(d["iflag"], np.ma.MaskedArray)


# (case, module arguments, command-line arguments): the same refusal from both.
BAD_SCANS = [
    ("no sigma0", dict(events=[1.0], spectra=_example("signal_rates.csv")),
     ["--events", _example("events.csv"), "--spectra", _example("signal_rates.csv")]),
    ("negative sigma0", dict(events=_example("events.csv"), spectra=_example("signal_rates.csv"), sigma0=-1.0),
     ["--events", _example("events.csv"), "--spectra", _example("signal_rates.csv"), "--sigma0", "-1"]),
    ("bad window", dict(events=_example("events.csv"), spectra=_example("signal_rates.csv"), sigma0=1.0, window=(5, 2)),
     ["--events", _example("events.csv"), "--spectra", _example("signal_rates.csv"), "--sigma0", "1", "--window", "5:2"]),
    ("cl", dict(events=_example("events.csv"), spectra=_example("signal_rates.csv"), sigma0=1.0, cl=0.5),
     ["--events", _example("events.csv"), "--spectra", _example("signal_rates.csv"), "--sigma0", "1", "--cl", "0.5"]),
    ("expected without a background", dict(events=_example("events.csv"), spectra=_example("signal_rates.csv"),
                                            sigma0=1.0, expected=5),
     ["--events", _example("events.csv"), "--spectra", _example("signal_rates.csv"), "--sigma0", "1", "--expected", "5"]),
    ("background with spectra", dict(events=_example("events.csv"), spectra=_example("signal_rates.csv"),
                                      sigma0=1.0, background=1.0),
     ["--events", _example("events.csv"), "--spectra", _example("signal_rates.csv"), "--sigma0", "1", "--background", "1"]),
    ("fractions with events", dict(events=_example("events.csv"), fractions=_example("events.csv")),
     ["--events", _example("events.csv"), "--fractions", _example("events.csv")]),
    ("fractions file of the wrong shape", dict(fractions=_example("events.csv")),
     ["--fractions", _example("events.csv")]),
    ("efficiency not covering the window", dict(events=_example("events.csv"), spectra=_example("signal_rates.csv"),
                                                 sigma0=1.0, window=(2, 5000), efficiency=_example("efficiency.csv")),
     ["--events", _example("events.csv"), "--spectra", _example("signal_rates.csv"), "--sigma0", "1",
      "--window", "2:5000", "--efficiency", _example("efficiency.csv")]),
    ("a missing file", dict(events="/nonexistent/events.csv", spectra=_example("signal_rates.csv"), sigma0=1.0),
     ["--events", "/nonexistent/events.csv", "--spectra", _example("signal_rates.csv"), "--sigma0", "1"]),
]


@pytest.mark.parametrize("case,kwargs,args", BAD_SCANS, ids=[b[0] for b in BAD_SCANS])
def test_bad_scans_raise_the_tools_message(tool, tmp_path, tables, case, kwargs, args):
    p = subprocess.run([tool, "scan"] + args + ["--no-plot", "--out", str(tmp_path / "x")],
                       capture_output=True, text=True)
    assert p.returncode == 2 and p.stderr.startswith("upperlim scan: "), p.stderr
    expected = p.stderr[len("upperlim scan: "):].rstrip("\n")
    with pytest.raises(ValueError) as e:
        upperlim.scan(tables=tables, **kwargs)
    assert str(e.value) == expected


def test_a_frame_cell_is_named_like_a_file_line(tables):
    # Frames are read as the tables they would be written as: header on line 1.
    events = pd.DataFrame({"energy": [3.0, -1.0]})
    with pytest.raises(ValueError) as e:
        upperlim.scan(events, _example("signal_rates.csv"), 1.0, tables=tables)
    assert str(e.value) == "events: line 3, column 1 (energy): negative energy -1.0"


@pytest.mark.parametrize("value, text", [(-1e20, "-1e+20"), (-1e-05, "-1e-05"),
                                         (-100000.0, "-100000.0"), (-0.1, "-0.1"),
                                         (-1234567890123456.8, "-1234567890123456.8")])
def test_a_frame_number_is_named_as_python_writes_it(tables, value, text):
    # The frame's numbers are read as numbers; a message names one as repr() writes it.
    events = pd.DataFrame({"energy": [3.0, value]})
    with pytest.raises(ValueError) as e:
        upperlim.scan(events, _example("signal_rates.csv"), 1.0, tables=tables)
    assert str(e.value) == "events: line 3, column 1 (energy): negative energy " + text


@pytest.mark.parametrize("columns", [{"energy": [3.0, float("nan"), 5.0]},
                                     {"energy": [3.0, float("nan"), 5.0], "weight": [1, 2, 3]}])
def test_a_missing_energy_is_refused_with_one_column_or_several(tables, columns):
    # A one-column frame's missing value is an empty cell too (it is not skipped as a blank line
    # of a file would be).
    with pytest.raises(ValueError) as e:
        upperlim.scan(pd.DataFrame(columns), _example("signal_rates.csv"), 1.0, tables=tables)
    assert str(e.value) == "events: line 3, column 1 (energy): empty cell"


def test_plot_exclusion(tables, tmp_path):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", upperlim.UpperlimWarning)
        df = upperlim.scan(_example("events.csv"), _example("signal_rates.csv"),
                           efficiency=_example("efficiency.csv"),
                           background_spectrum=_example("background.csv"),
                           background_model_only=True, expected=20, seed=1, tables=tables,
                           **_spectra_kwargs())
    fig, ax = plt.subplots()
    assert upperlim.plot_exclusion(df, ax=ax) is ax
    assert ax.get_xscale() == "log" and ax.get_yscale() == "log"
    observed = [l for l in ax.get_lines() if l.get_label() == "Observed"][0]
    assert np.array_equal(observed.get_xdata(), df["mass"].to_numpy())
    assert np.array_equal(observed.get_ydata(), df["sigma_limit"].to_numpy())
    labels = ax.get_legend_handles_labels()[1]
    # The scan's default compared methods, Poisson and maximum gap, as dashed curves of their
    # own columns.
    assert set(labels) == {"Expected median", "Observed", "Expected 95 %", "Expected 68 %",
                           "Observed, Poisson", "Observed, Maximum gap"}
    for word, column in (("Poisson", "sigma_poisson"), ("Maximum gap", "sigma_maximum_gap")):
        line = [l for l in ax.get_lines() if l.get_label() == "Observed, " + word][0]
        assert line.get_linestyle() != "-"
        values = df[column].to_numpy(dtype=float, na_value=np.nan)
        keep = np.isfinite(values) & (values > 0)
        assert keep.any()
        assert np.array_equal(line.get_ydata(), values[keep])
    fig2, ax2 = plt.subplots()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", upperlim.UpperlimWarning)
        plain = upperlim.scan(_example("events.csv"), _example("signal_rates.csv"),
                              tables=tables, compare="none", **_spectra_kwargs())
    assert "sigma_poisson" not in plain.columns
    upperlim.plot_exclusion(plain, ax=ax2)
    assert ax2.get_legend_handles_labels()[1] == ["Observed"]
    fig.savefig(tmp_path / "plot.png")
    assert (tmp_path / "plot.png").stat().st_size > 1000
    with pytest.raises(TypeError):
        upperlim.plot_exclusion(upperlim.limit([0.5], tables=tables))


def test_the_plot_has_the_labels_and_title_of_the_tools_plot(tool, tmp_path, tables):
    # The texts of the command line's SVG (gnuplot's enhanced text: a superscript is a tspan of
    # its own) against matplotlib's (mathtext: cm$^{2}$), for other units and level than the
    # defaults too.
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    prefix = str(tmp_path / "p")
    args = ["--events", _example("events.csv"), "--spectra", _example("signal_rates.csv"),
            "--background-spectrum", _example("background.csv"), "--background-model-only",
            "--expected", "10", "--sigma0", "1e-45", "--window", "2:50", "--cl", "0.95",
            "--mass-unit", "GeV/c^2", "--sigma-unit", "cm^2"]
    p = subprocess.run([tool, "scan"] + args + ["--no-progress", "--out", prefix],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    svg = open(prefix + ".svg").read()
    texts = set()
    for t in re.findall(r"<text>(.*?)</text>", svg, flags=re.S):
        texts.add("".join(re.findall(r"<tspan[^>]*>([^<]*)</tspan>", t)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", upperlim.UpperlimWarning)
        result = upperlim.scan(_example("events.csv"), _example("signal_rates.csv"),
                               background_spectrum=_example("background.csv"),
                               background_model_only=True, expected=10, sigma0=1e-45,
                               window=(2, 50), cl=0.95, mass_unit="GeV/c^2", tables=tables)
    fig, ax = plt.subplots()
    upperlim.plot_exclusion(result, ax=ax)
    plain = lambda text: re.sub(r"\$\^\{(.*?)\}\$", r"\1", text)
    shown = [ax.get_title(), ax.get_xlabel(), ax.get_ylabel()] + ax.get_legend_handles_labels()[1]
    assert ax.get_title() == "95 % CL upper limit, optimum interval method"
    assert ax.get_ylabel() == "Cross-section upper limit [cm$^{2}$]"
    for text in shown:
        assert plain(text) in texts, (text, sorted(texts))
    plt.close(fig)


def test_without_pandas_the_scan_gives_a_dict(tables):
    # pandas made unimportable in a fresh interpreter: the package still imports and scans.
    code = r'''
import sys, warnings
sys.modules["pandas"] = None
import upperlim
warnings.simplefilter("ignore")
d = upperlim.scan(EX + "/events.csv", EX + "/signal_rates.csv", sigma0=1e-45, exposure=1e4, window=(2, 50))
assert isinstance(d, dict), type(d)
print(len(d["mass"]), d["status"][0])
'''.replace("EX", repr(EXAMPLE))
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    assert p.stdout == "30 ok\n"


def test_tables_that_do_not_serve_the_scan(tool, tmp_path):
    writer = os.environ.get("UPPERLIM_FIXTURE_TABLES")
    if not writer:
        pytest.skip("UPPERLIM_FIXTURE_TABLES names the fixture table writer")
    folder = str(tmp_path / "three_planes")
    os.mkdir(folder)
    subprocess.run([writer, folder, "three-planes"], check=True)
    path = tmp_path / "fractions.csv"
    path.write_text("mass,sigma0,mu0,fs\n10,1e-45,5,0.5\n")
    p = subprocess.run([tool, "scan", "--fractions", str(path), "--fmin-index", "4", "--tables",
                        folder, "--no-plot", "--out", str(tmp_path / "x")], capture_output=True, text=True)
    assert p.returncode == 2
    expected = p.stderr[len("upperlim scan: "):].rstrip("\n")
    with pytest.raises(ValueError) as e:
        upperlim.scan(fractions=str(path), fmin_index=4, tables=folder)
    assert str(e.value) == expected and "--fmin-index 4" in expected


# ---- bad arrays: refused with the argument named, never read past an array's end ----

_E = np.arange(0.0, 50.0)
_R = np.exp(-_E / 10.0)


def _small_scan(**kw):
    args = dict(events=np.array([3.9, 5.3, 11.1, 24.9]), spectra={10: (_E, _R)}, sigma0=1e-45)
    args.update(kw)
    return upperlim.scan(**args)


UNEQUAL = [
    ("spectrum", dict(events=np.array([0.5]), spectra={10: (np.arange(0, 4000.0), np.array([1.0]))}),
     "spectrum of mass 10"),
    ("efficiency", dict(efficiency=(_E, np.full(3, 0.5))), "efficiency"),
    ("background", dict(background_spectrum=(_E, np.ones(7))), "background_spectrum"),
]


@pytest.mark.parametrize("case,kw,name", UNEQUAL, ids=[u[0] for u in UNEQUAL])
def test_curves_of_unequal_lengths_raise_value_error(tables, case, kw, name):
    with pytest.raises(ValueError, match="energies but"):
        _small_scan(tables=tables, **kw)
    with pytest.raises(ValueError) as e:
        _small_scan(tables=tables, **kw)
    assert str(e.value).startswith(name), str(e.value)


def _with(a, i, v):
    a = np.array(a, dtype=float)
    a[i] = v
    return a


NON_FINITE = [
    ("rate nan", dict(spectra={10: (_E, _with(_R, 7, np.nan))}), "values[7]"),
    ("rate inf", dict(spectra={10: (_E, _with(_R, 3, np.inf))}), "values[3]"),
    ("energy inf", dict(spectra={10: (_with(_E, 49, np.inf), _R)}), "energies[49]"),
    ("efficiency nan", dict(efficiency=(_E, _with(np.full(50, 0.5), 0, np.nan))), "values[0]"),
    ("background nan", dict(background_spectrum=(_E, _with(np.ones(50), 5, np.nan))), "values[5]"),
    ("background -inf", dict(background_spectrum=np.column_stack([_E, _with(np.ones(50), 2, -np.inf)])),
     "values[2]"),
]


@pytest.mark.parametrize("case,kw,entry", NON_FINITE, ids=[n[0] for n in NON_FINITE])
def test_non_finite_curve_values_raise_value_error_naming_the_entry(tables, case, kw, entry):
    with pytest.raises(ValueError, match=r"%s: .* is not a finite number" % entry.replace("[", r"\[")):
        _small_scan(tables=tables, **kw)


def test_curves_of_the_wrong_kind_raise_type_error_naming_the_argument(tables):
    for kw, name in [(dict(efficiency=(["a", "b"], [0.5, 0.5])), "efficiency energies"),
                     (dict(background_spectrum=(_E, None)), "background_spectrum values"),
                     (dict(efficiency=object()), "efficiency"),
                     (dict(spectra={10: 5.0}), "spectrum of mass 10")]:
        with pytest.raises(TypeError) as e:
            _small_scan(tables=tables, **kw)
        assert str(e.value).startswith(name), str(e.value)


def test_an_endless_file_is_refused_at_the_line_bound(tables):
    with pytest.raises(ValueError, match=r"/dev/zero: line 1: line longer than 1048576 characters"):
        upperlim.scan("/dev/zero", {10: (_E, _R)}, sigma0=1e-45, tables=tables)


def test_integers_beyond_64_bits_raise_the_tools_message(tables):
    with pytest.raises(ValueError, match=r'^--fmin-index: "1180591620717411303424" is not an integer$'):
        _small_scan(tables=tables, fmin_index=2**70)
    with pytest.raises(ValueError, match=r'^--fmin-index: "1180591620717411303424" is not an integer$'):
        upperlim.limit([0.5], fmin_index=2**70, tables=tables)


@pytest.mark.parametrize("n", [10**9, 2**63 - 1])
def test_a_huge_expected_count_is_refused_with_the_tools_message(tables, n):
    with pytest.raises(ValueError, match=r"^--expected: %d is above 1000000 pseudo-experiments per mass$" % n):
        _small_scan(tables=tables, expected=n, background_spectrum=(_E, np.ones(50)))
