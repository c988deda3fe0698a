"""The mass scan of `upperlim scan` on arrays, pandas frames or files, and its exclusion plot."""

import hashlib
import json
import math
import numbers
import os
import platform
import re
import warnings

import numpy as np

from . import _args
from . import _core
from ._args import _real, _vector

try:  # pandas is optional: without it the scan returns a dict of arrays
    import pandas as _pd
except ImportError:  # pragma: no cover - pandas is a Debian package of the project
    _pd = None


def _is_frame(x):
    return _pd is not None and isinstance(x, (_pd.DataFrame, _pd.Series))


def _is_path(x):
    return isinstance(x, (str, os.PathLike))


def _read_file(path):
    """(path, bytes) of an input file, read by the command line's reader (lines bounded, so
    that an endless input such as /dev/zero is refused instead of filling memory)."""
    raw = os.fsencode(path)
    # The name in messages: undecodable bytes of a file name as \xHH escapes.
    return raw.decode("utf-8", errors="backslashreplace"), _core.read_file(raw)


def _cell(v):
    """The text of a cell that is not in a column of numbers: the shortest text of a real that
    reads back to the same double; empty for a missing value."""
    if v is None:
        return ""
    if isinstance(v, (numbers.Real, np.number)) and not isinstance(v, (bool, np.bool_)):
        f = float(v)
        return "" if math.isnan(f) else repr(f)
    try:
        if _pd is not None and _pd.isna(v):
            return ""
    except (TypeError, ValueError):
        pass
    # Text: the characters that would split the cell or end the line of a file are replaced, so
    # that a message names the cell as a file of the table would show it.
    s = str(v)
    for c in ",#\r\n":
        s = s.replace(c, "?")
    return s


def _header_cell(v):
    if isinstance(v, (numbers.Real, np.number)) and not isinstance(v, (bool, np.bool_)):
        f = float(v)
        return repr(int(f)) if f.is_integer() and abs(f) < 1e15 else repr(f)
    return _cell(v)


def _column(values):
    """A column as the scan's readers take it from memory: a float64 array when every value is
    a number (integers and reals; NaN for a missing one), else the cells' texts."""
    try:
        a = np.asarray(values)
    except (TypeError, ValueError):
        a = None
    if a is not None and a.ndim == 1 and a.dtype.kind in "fiu":
        return np.ascontiguousarray(a, dtype=np.float64)
    return [_cell(v) for v in values]


def _table_columns(columns):
    """A table (mapping of column name to values, all of one length) as the scan's readers take
    it from memory: (header cells' texts, [column]), read as the file it would be written as."""
    names = list(columns)
    cols = []
    for name in names:
        c = columns[name]
        if _pd is not None and isinstance(c, _pd.Series):
            c = c.to_numpy()
        cols.append(list(c) if not isinstance(c, (str, bytes)) else [c])
    lengths = {len(c) for c in cols}
    if len(lengths) > 1:
        raise ValueError("the columns of a table have different lengths (%s)"
                         % ", ".join(str(len(c)) for c in cols))
    return [_header_cell(n) for n in names], [_column(c) for c in cols]


def _frame_columns(df):
    if isinstance(df, _pd.Series):
        df = df.to_frame()
    return {c: df[c] for c in df.columns} if df.columns.is_unique else \
        {c: df.iloc[:, k] for k, c in enumerate(df.columns)}


def _table_source(x, name):
    """(source name, table) of a tabular input: a file (its text), a frame or a mapping of
    columns (_table_columns)."""
    if _is_path(x):
        return _read_file(x)
    if _is_frame(x):
        return name, _table_columns(_frame_columns(x))
    if isinstance(x, dict):
        return name, _table_columns(x)
    raise TypeError("%s: a file path, a pandas DataFrame or a dict of columns is needed, not %s"
                    % (name, type(x).__name__))


def _curve(x, name):
    """A curve (energy, value): a file, a frame (first two columns), a pair of arrays or an
    array of shape (N, 2)."""
    if _is_path(x) or _is_frame(x) or isinstance(x, dict):
        source, table = _table_source(x, name)
        return _core.parse_curve(source, table)
    if isinstance(x, tuple) and len(x) == 2:
        return _checked_curve(_vector(x[0], name + " energies"), _vector(x[1], name + " values"),
                              name)
    try:
        a = np.asarray(x)
    except (TypeError, ValueError):
        a = None
    if a is not None and a.ndim == 2 and a.shape[1] == 2:
        return _checked_curve(_vector(a[:, 0], name + " energies"),
                              _vector(a[:, 1], name + " values"), name)
    raise TypeError("%s: a file, a DataFrame, a pair (energies, values) or an array of shape "
                    "(N, 2) is needed" % name)


def _checked_curve(energies, values, name):
    """A curve given as arrays: one value per energy, every entry a finite number (the readers
    of files refuse the same)."""
    if len(energies) != len(values):
        raise ValueError("%s: %d energies but %d values (one value per energy is needed)"
                         % (name, len(energies), len(values)))
    for part, a in (("energies", energies), ("values", values)):
        bad = np.flatnonzero(~np.isfinite(a))
        if bad.size:
            i = int(bad[0])
            raise ValueError("%s %s[%d]: %r is not a finite number" % (name, part, i, float(a[i])))
    return energies, values


def _spectra(x):
    """(masses, [(energies, rates)]): a file or frame in the long or wide form of --spectra, or
    a mapping {mass: curve}."""
    if _is_path(x) or _is_frame(x):
        source, table = _table_source(x, "spectra")
        masses, curves = _core.parse_spectra(source, table)
        return [float(m) for m in masses], list(curves)
    if isinstance(x, dict):
        if any(isinstance(k, str) for k in x):
            source, table = _table_source(x, "spectra")
            masses, curves = _core.parse_spectra(source, table)
            return [float(m) for m in masses], list(curves)
        masses, curves = [], []
        for m, c in x.items():
            masses.append(_real(m, "spectra: mass"))
            curves.append(_curve(c, "spectrum of mass %s" % m))
        return masses, curves
    raise TypeError("spectra: a file path, a pandas DataFrame (long or wide form) or a dict "
                    "{mass: (energies, rates)} is needed, not %s" % type(x).__name__)


def _events(x, energy_column):
    if _is_path(x) or _is_frame(x) or isinstance(x, dict):
        source, table = _table_source(x, "events")
        return _core.parse_events(source, table, energy_column or "")
    if energy_column is not None:
        raise TypeError("energy_column goes with a table of events (a file or a DataFrame)")
    return _vector(x, "events")


# ---- the result and its files ----

class _ScanFiles:
    """What writing a scan's files needs besides its numbers: the C++ record the writers read, the
    call's settings, the input files and the units."""

    __slots__ = ("record", "call", "inputs", "units")

    def __init__(self, record, call, inputs, units):
        self.record, self.call, self.inputs, self.units = record, call, inputs, units

    def __reduce__(self):
        # The C++ record does not travel: a pickled result keeps its columns, attrs and units,
        # and its write() says why it cannot write.
        return (_ScanFiles, (None, self.call, self.inputs, self.units))


class _ScanOutputs:
    """The part of a scan result that writes files and knows the units (a mixin of the frame and
    the dict form)."""

    @property
    def mass_unit(self):
        return self._upperlim_scan.units[0]

    @property
    def sigma_unit(self):
        return self._upperlim_scan.units[1]

    @property
    def energy_unit(self):
        return self._upperlim_scan.units[2]

    def write(self, prefix, plot=True, keep_pseudo_experiments=False, qualifiers=None):
        """Writes PREFIX.csv, PREFIX.json, PREFIX.yaml and PREFIX.submission.yaml (and, with plot,
        PREFIX.png and PREFIX.svg through gnuplot) as `upperlim scan --out PREFIX` writes them:
        the same writers on the scan's own numbers (not on this object's columns, which the
        caller may have changed). qualifiers ({name: value} or (name, value) pairs, as
        --qualifier NAME=VALUE) go on every HEPData variable after the scan's own. The JSON record names the Python call's settings ("call") where
        the command line's names its command. The files appear together or not at all; a folder
        that cannot be written raises OSError. Returns the paths written."""
        files = self._upperlim_scan
        if files is not None and isinstance(files.call, dict) and files.call.get("combined"):
            raise ValueError("write: a combined scan's files are written by `upperlim scan "
                             "--config FILE`")
        if files is None or files.record is None:
            raise ValueError("write: this result no longer holds the scan's record (it was "
                             "pickled); write the result that upperlim.scan returned")
        prefix = os.fspath(prefix)
        if not isinstance(prefix, str) or not prefix:
            raise TypeError("prefix: a path prefix (text) is needed")
        names = [prefix + e for e in (".json", ".csv", ".yaml", ".submission.yaml")]
        if plot:
            names += [prefix + ".png", prefix + ".svg"]
        for n in names:
            for role, path, _ in files.inputs:
                if os.path.exists(n) and os.path.exists(path) and os.path.samefile(n, path):
                    raise ValueError('the output "%s" would overwrite the input file "%s"'
                                     % (n, path))
        pairs = []
        if qualifiers is not None:
            items = qualifiers.items() if isinstance(qualifiers, dict) else qualifiers
            for item in items:
                try:
                    name, value = item
                except (TypeError, ValueError):
                    raise TypeError("qualifiers: (name, value) pairs or a dict are needed") from None
                if not isinstance(name, str) or not isinstance(value, (str, numbers.Real)):
                    raise TypeError("qualifiers: a name (text) and a value (text or number) are "
                                    "needed, not %r" % (item,))
                pairs.append((name, value if isinstance(value, str) else repr(value)))
        from . import _paths
        _core.write_scan(files.record, prefix, _paths.VERSION,
                         json.dumps(files.call, allow_nan=False, default=str),
                         files.inputs, files.units, bool(plot), bool(keep_pseudo_experiments),
                         pairs)
        return names


if _pd is not None:
    class ScanResult(_ScanOutputs, _pd.DataFrame):
        """The result of upperlim.scan: a pandas DataFrame with the columns of PREFIX.csv, plus
        write(prefix) and the units (mass_unit, sigma_unit, energy_unit; also in attrs["units"]).
        Derived frames (selections, copies) are plain DataFrames."""

        _metadata = ["_upperlim_scan"]

        @property
        def _constructor(self):
            return _pd.DataFrame
else:  # pragma: no cover - pandas is a Debian package of the project
    ScanResult = None


class ScanArrays(_ScanOutputs, dict):
    """The result of upperlim.scan without pandas (or with as_frame=False): a dict of arrays by
    column name, with attrs, write(prefix) and the units as on ScanResult."""



def _result(out, as_frame, call, inputs, units):
    cols = dict(out["columns"])
    meta = dict(out["meta"])
    meta["units"] = {"mass": units[0], "sigma": units[1], "energy": units[2]}
    files = _ScanFiles(out["record"], call, inputs, units)
    missing = cols.pop("_missing")
    for w in meta["warnings"]:
        warnings.warn(w, _args.UpperlimWarning, stacklevel=3)
    if as_frame is None:
        as_frame = _pd is not None
    if as_frame and _pd is None:
        raise ValueError("as_frame=True needs pandas (Debian package python3-pandas)")
    int_columns = ("iflag", "events_inside")
    if as_frame:
        data = {}
        for k, v in cols.items():
            if k in int_columns:
                data[k] = _pd.arrays.IntegerArray(np.asarray(v, dtype=np.int64), np.asarray(missing))
            elif k in ("flag_words", "status"):
                data[k] = _pd.Series(v, dtype=object)
            else:
                data[k] = v
        df = ScanResult(data)
        df.attrs.update(meta)
        df._upperlim_scan = files
        return df
    for k in int_columns:
        cols[k] = np.ma.masked_array(cols[k], mask=missing)
    cols["flag_words"] = np.array(cols["flag_words"], dtype=object)
    cols["status"] = np.array(cols["status"], dtype=object)
    out = ScanArrays(cols)
    out.attrs = meta
    out._upperlim_scan = files
    return out


def _describe(x):
    """An argument as the JSON record names it: a path as given, numbers as they are, in-memory
    tables and arrays by their kind and size."""
    if x is None or isinstance(x, (bool, str)):
        return x
    if isinstance(x, os.PathLike):
        return os.fspath(x)
    if isinstance(x, numbers.Integral):
        return int(x)
    if isinstance(x, numbers.Real):
        return float(x)
    if _is_frame(x):
        columns = x.columns if isinstance(x, _pd.DataFrame) else [x.name]
        return "%s of %d rows (columns %s)" % (type(x).__name__, len(x),
                                             ", ".join(str(c) for c in columns))
    if isinstance(x, dict):
        return "dict of %d entries" % len(x)
    if isinstance(x, tuple) and len(x) == 2 and all(isinstance(v, numbers.Real) for v in x):
        return [float(x[0]), float(x[1])]
    try:
        return "array of shape %s" % (np.shape(x),)
    except Exception:  # noqa: BLE001 - a description only
        return type(x).__name__


def _input_files(pairs):
    """(role, path, SHA-256 of its bytes) of the arguments that are files, in the command line's
    order of its provenance."""
    out = []
    for role, x in pairs:
        if _is_path(x):
            path = os.fspath(x)
            try:
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                continue  # the scan itself reports an unreadable file
            out.append((role, path, digest))
    return out


def _units(mass_unit, sigma_unit, energy_unit):
    units = []
    for name, v in (("mass_unit", mass_unit), ("sigma_unit", sigma_unit),
                    ("energy_unit", energy_unit)):
        if not isinstance(v, str):
            raise TypeError("%s: a text is needed, not %s" % (name, type(v).__name__))
        units.append(v)
    return tuple(units)


def _compare_text(compare):
    """--compare's text of a sequence of method words (or a text given as it is)."""
    if isinstance(compare, str):
        return compare
    try:
        words = [str(w) for w in compare]
    except TypeError:
        raise TypeError("compare: a sequence of method names or a text is needed") from None
    return ",".join(words) if words else "none"


# The compared methods' columns, legend words and colours in the plot (as the command line's).
_COMPARED = (("sigma_poisson", "Poisson", "#1f5fbf"),
             ("sigma_maximum_gap", "Maximum gap", "#c0392b"),
             ("sigma_feldman_cousins", "Feldman-Cousins", "#7d3c98"))



def scan(events=None, spectra=None, sigma0=None, *, efficiency=None, exposure=None,
         background_spectrum=None, background_model_only=False, window=None, fractions=None,
         background=None, cl=0.9, fmin_index=1, expected=0, seed=1, threads=None,
         grid_accuracy=1e-3, energy_column=None, tables=None, as_frame=None, mass_unit="GeV",
         sigma_unit="cm^2", energy_unit="keV", compare=("poisson", "maximum-gap"),
         datasets=None, method="concatenate", trials=20000, trials_seed=1):
    """The mass scan of `upperlim scan`: one limit per mass, with the same meaning as its
    options (events = --events, spectra = --spectra, sigma0 = --sigma0, ... ; see tools/README.md).

    Inputs are file paths (read by the command line's own readers), pandas DataFrames (read as
    the same tables: column names as the header), dicts of columns, or arrays:
      events               1-D array of energies, or a table (energy column: energy_column,
                           else the first named energy..., else the first)
      spectra              table in long (mass, energy, rate) or wide form, or {mass: curve}
      efficiency, background_spectrum   a curve: table (first two columns), pair (energies,
                           values) or array of shape (N, 2)
      window               (emin, emax)
      fractions            table with columns mass, sigma0, mu0, fs[, fb] (replaces events,
                           spectra and sigma0); background: its known background count
    mass_unit, sigma_unit, energy_unit (--mass-unit, ...): the units of the masses, of sigma0
    and of the energies, carried by the result into its plot and its files.
    compare (--compare): the other methods computed beside each limit, a sequence of
    "poisson", "maximum-gap", "feldman-cousins" (or their text joined by commas, or "none");
    each gives a column sigma_poisson, sigma_maximum_gap, sigma_feldman_cousins.
    Returns a ScanResult: a pandas DataFrame with the columns of PREFIX.csv, named without
    their unit suffixes (mass, sigma_limit, ...; the flag words in flag_words) (iflag and
    events_inside as nullable integers; attrs: window, event counts, background, settings,
    units, warnings) whose write(prefix) writes the command line's files; without pandas (or
    with as_frame=False) a ScanArrays dict of arrays (those two as masked arrays) with the same
    write. Warnings of the command line are issued as UpperlimWarning.

    Several data sets (`upperlim scan --config`): datasets is a sequence of dicts, one per data
    set, with the keys of the configuration file's blocks (name, events, energy_column, spectra,
    efficiency, exposure, window, background_spectrum, background_model_only; events and spectra
    needed), taking the inputs as above; sigma0, cl, fmin_index, expected, threads, the units
    and as_frame are common, seed is the band's (the file's expected_seed), method is
    "concatenate" or "minimum" and trials, trials_seed the minimum method's (the file's trials,
    seed). Every data set's spectra hold the same masses. The result has per mass the columns of
    the command line's PREFIX.csv: mass, sigma_limit, sigma_uncertainty, status, NAME_sigma_limit
    and NAME_events per data set (and NAME_mu0), with expected > 0 expected_median, ...,
    expected_high95 and expected_count; its numbers are the command line's. Its write() is not
    available: the command line writes a combined scan's files.
    """
    if datasets is not None:
        return _scan_datasets(datasets, locals())
    call = {"function": "upperlim.scan", "python": platform.python_version(),
            "numpy": np.__version__, "arguments": {
        k: _describe(v) for k, v in (
            ("events", events), ("spectra", spectra), ("sigma0", sigma0),
            ("efficiency", efficiency), ("exposure", exposure),
            ("background_spectrum", background_spectrum),
            ("background_model_only", bool(background_model_only)), ("window", window),
            ("fractions", fractions), ("background", background), ("cl", cl),
            ("fmin_index", fmin_index), ("expected", expected), ("seed", seed),
            ("threads", threads), ("grid_accuracy", grid_accuracy),
            ("energy_column", energy_column),
            ("tables", tables if tables is None or _is_path(tables) else repr(tables)),
            ("mass_unit", mass_unit), ("sigma_unit", sigma_unit), ("energy_unit", energy_unit),
            ("compare", _compare_text(compare)))}}
    units = _units(mass_unit, sigma_unit, energy_unit)
    t = _args._tables(tables)
    o = _core.ScanOptions()
    o.cl = _args._real(cl, "--cl")
    o.fmin_index = _args._integer(fmin_index, "--fmin-index")
    o.background = 0.0 if background is None else _args._real(background, "--background")
    o.background_model_only = bool(background_model_only)
    o.expected = _args._integer(expected, "--expected")
    o.seed = _args._integer(seed, "--seed")
    o.threads = _args._threads(threads)
    o.grid_accuracy = _args._real(grid_accuracy, "--grid-accuracy")
    o.compare = _compare_text(compare)

    if fractions is not None:
        if (events is not None or spectra is not None or sigma0 is not None or
                efficiency is not None or exposure is not None or
                background_spectrum is not None or window is not None):
            raise ValueError("--fractions replaces --events, --spectra, --sigma0, --efficiency, "
                             "--exposure, --background-spectrum and --window")
        source, table = _table_source(fractions, "fractions")
        return _result(_core.scan_fractions(t._handle, source, table, o), as_frame, call,
                       _input_files([("fractions", fractions)]), units)

    if events is None or spectra is None or sigma0 is None:
        raise ValueError("--events, --spectra and --sigma0 are needed (or --fractions)")
    if background is not None:
        raise ValueError("--background goes with --fractions; with spectra give "
                         "--background-spectrum")
    sigma0 = _args._real(sigma0, "--sigma0")
    exposure = None if exposure is None else _args._real(exposure, "--exposure")
    if window is not None:
        try:
            lo, hi = window
        except (TypeError, ValueError):
            raise TypeError("--window: a pair (emin, emax) is needed") from None
        window = (_args._real(lo, "--window"), _args._real(hi, "--window"))
    energies = _events(events, energy_column)
    masses, curves = _spectra(spectra)
    eff = None if efficiency is None else _curve(efficiency, "efficiency")
    bkg = None if background_spectrum is None else _curve(background_spectrum, "background_spectrum")
    inputs = _input_files([("events", events), ("spectra", spectra), ("efficiency", efficiency),
                           ("background-spectrum", background_spectrum)])
    return _result(_core.scan_spectra(t._handle, energies, masses, curves, eff, bkg, sigma0,
                                      exposure, window, o), as_frame, call, inputs, units)


_BLOCK_KEYS = ("name", "events", "energy_column", "spectra", "efficiency", "exposure", "window",
               "background_spectrum", "background_model_only")
# The single data set's arguments that a combined scan takes per data set (or not at all).
_PER_DATASET = ("events", "spectra", "efficiency", "exposure", "background_spectrum", "window",
                "fractions", "background", "energy_column")


def _scan_datasets(datasets, args):
    """upperlim.scan(datasets=...): the combined scan of `upperlim scan --config`."""
    given = [k for k in _PER_DATASET if args[k] is not None]
    if args["background_model_only"]:
        given.append("background_model_only")
    if given:
        raise ValueError("datasets: %s go in the data sets' dicts (or use the single data set's "
                         "call)" % ", ".join(given))
    if args["compare"] != ("poisson", "maximum-gap"):
        raise ValueError("compare: a combined scan computes no compared methods")
    if isinstance(datasets, (dict, str, bytes)) or not hasattr(datasets, "__iter__"):
        raise ValueError("datasets: a sequence of dicts, one per data set, is needed")
    datasets = list(datasets)
    if not datasets:
        raise ValueError("datasets: a list of data set dicts is needed")
    if args["sigma0"] is None:
        raise ValueError("sigma0: the reference cross-section is needed")
    sigma0 = _args._real(args["sigma0"], "sigma0")
    if not isinstance(args["method"], str):
        raise ValueError("method: concatenate or minimum is needed")
    units = _units(args["mass_unit"], args["sigma_unit"], args["energy_unit"])
    t = _args._tables(args["tables"])
    threads = _args._threads(args["threads"]) or max(1, os.cpu_count() or 1)
    sets, described = [], []
    for k, ds in enumerate(datasets):
        where = "datasets[%d]" % k
        if not isinstance(ds, dict):
            raise ValueError("%s: a dict with the keys of a data set block is needed" % where)
        unknown = [key for key in ds if key not in _BLOCK_KEYS]
        if unknown:
            raise ValueError('%s: unknown key "%s"' % (where, unknown[0]))
        name = ds.get("name")
        name = "d%d" % (k + 1) if name is None else name
        if not isinstance(name, str):
            raise ValueError("%s: name: a text is needed" % where)
        where = "datasets: %s" % name
        if ds.get("events") is None or ds.get("spectra") is None:
            raise ValueError("%s: events and spectra are needed" % where)
        try:
            exposure = ds.get("exposure")
            if exposure is not None:
                exposure = _args._real(exposure, "exposure")
                if not (exposure > 0 and math.isfinite(exposure)):
                    raise ValueError("exposure is not a positive number")
            window = ds.get("window")
            if window is not None:
                try:
                    lo, hi = window
                except (TypeError, ValueError):
                    raise ValueError("window is not [EMIN, EMAX]") from None
                window = (_args._real(lo, "window"), _args._real(hi, "window"))
                if not (window[0] >= 0.0 and window[1] > window[0]):
                    raise ValueError("window is not a range (0 <= EMIN < EMAX)")
            model_only = ds.get("background_model_only", False)
            if not isinstance(model_only, (bool, np.bool_)):
                raise ValueError("background_model_only: true or false is needed")
            energies = _events(ds["events"], ds.get("energy_column"))
            masses, curves = _spectra(ds["spectra"])
            eff = None if ds.get("efficiency") is None else _curve(ds["efficiency"], "efficiency")
            bkg = (None if ds.get("background_spectrum") is None else
                   _curve(ds["background_spectrum"], "background_spectrum"))
        except (TypeError, ValueError) as e:
            raise ValueError("%s: %s" % (where, e)) from None
        sets.append((name, energies, masses, curves, eff, bkg, exposure, window, bool(model_only)))
        described.append({key: _describe(v) for key, v in ds.items()})
    out = _core.scan_combined(
        t._handle, sets, args["method"], sigma0, _args._real(args["cl"], "cl"),
        _args._integer(args["fmin_index"], "fmin_index"), _args._integer(args["trials"], "trials"),
        _args._integer(args["trials_seed"], "trials_seed"),
        _args._integer(args["expected"], "expected"), _args._integer(args["seed"], "seed"), threads)
    cols = dict(out["columns"])
    meta = {"method": args["method"], "sigma0": sigma0, "cl": float(args["cl"]),
            "fmin_index": int(args["fmin_index"]), "datasets": list(out["datasets"]),
            "messages": list(out["messages"]),
            "units": {"mass": units[0], "sigma": units[1], "energy": units[2]},
            "call": {"function": "upperlim.scan", "datasets": described}}
    if args["method"] == "minimum":
        meta["trials"], meta["trials_seed"] = int(args["trials"]), int(args["trials_seed"])
    if int(args["expected"]) > 0:
        meta["expected"], meta["seed"] = int(args["expected"]), int(args["seed"])
    files = _ScanFiles(None, {"combined": True}, [], units)
    as_frame = args["as_frame"]
    if as_frame is None:
        as_frame = _pd is not None
    if as_frame and _pd is None:
        raise ValueError("as_frame=True needs pandas (Debian package python3-pandas)")
    cols["status"] = np.array(cols["status"], dtype=object)
    if as_frame:
        df = ScanResult(cols)
        df.attrs.update(meta)
        df._upperlim_scan = files
        return df
    res = ScanArrays(cols)
    res.attrs = meta
    res._upperlim_scan = files
    return res


def _mathtext_unit(unit):
    """A unit's powers as superscripts, as the command line's plot writes them (cm^2, s^-1,
    m^{1/2})."""
    return re.sub(r"\^\{([^}]*)\}|\^([+-]?\d+)", lambda m: "$^{%s}$" % (m.group(1) or m.group(2)),
                  unit)


def plot_exclusion(result, ax=None, mass_unit=None, sigma_unit=None, label="Observed"):
    """The exclusion plot of a scan (its DataFrame or dict): the observed limit on the
    cross-section against the mass, log-log, over the expected median with its 68 % (green)
    and 95 % (yellow) bands when the scan drew pseudo-experiments, and the other methods the
    scan compared (its columns sigma_poisson, sigma_maximum_gap, sigma_feldman_cousins) as thin
    dashed curves, as the command line's plot draws them. The axes carry the scan's
    units (its mass_unit and sigma_unit, kept in attrs["units"]) unless others are given; GeV
    and cm^2 for a table without them. The labels, the legend and the title are those of the
    command line's plot. Draws into `ax` (a new figure when None) and returns it."""
    import matplotlib.pyplot as plt

    units = getattr(result, "attrs", None)
    units = units.get("units") if isinstance(units, dict) else None
    units = units if isinstance(units, dict) else {}
    mass_unit = units.get("mass", "GeV") if mass_unit is None else mass_unit
    sigma_unit = units.get("sigma", "cm^2") if sigma_unit is None else sigma_unit

    def column(name):
        v = result[name]
        if _pd is not None and isinstance(v, _pd.Series):
            v = v.to_numpy(dtype=float, na_value=np.nan)
        return np.asarray(v, dtype=float)

    try:
        mass = column("mass")
        sigma = column("sigma_limit")
    except (KeyError, TypeError, IndexError):
        raise TypeError("plot_exclusion: a scan result (with the columns mass and sigma_limit) "
                        "is needed") from None
    if ax is None:
        _, ax = plt.subplots()
    order = np.argsort(mass)
    mass, sigma = mass[order], sigma[order]
    has_band = "expected_median" in result
    if has_band:
        lo95, hi95 = column("expected_low95")[order], column("expected_high95")[order]
        lo68, hi68 = column("expected_low68")[order], column("expected_high68")[order]
        median = column("expected_median")[order]
        ax.fill_between(mass, lo95, hi95, color="#fdd835", label="Expected 95 %", linewidth=0)
        ax.fill_between(mass, lo68, hi68, color="#43a047", label="Expected 68 %", linewidth=0)
        ax.plot(mass, median, color="black", linestyle="--", label="Expected median")
    ok = np.isfinite(sigma) & (sigma > 0)
    ax.plot(mass[ok], sigma[ok], color="black", marker=".", label=label)
    # The other methods of the scan (its --compare columns) as thin dashed curves.
    for name, word, colour in _COMPARED:
        if name not in result:
            continue
        other = column(name)[order]
        keep = np.isfinite(other) & (other > 0)
        ax.plot(mass[keep], other[keep], color=colour, linestyle=(0, (6, 4)), linewidth=1.0,
                label="%s, %s" % (label, word))
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("Mass [%s]" % _mathtext_unit(mass_unit))
    ax.set_ylabel("Cross-section upper limit [%s]" % _mathtext_unit(sigma_unit))
    cl = None
    try:
        cl = float(column("cl")[0])
    except (KeyError, IndexError, TypeError):
        pass
    if cl is not None:
        ax.set_title("%.12g %% CL upper limit, optimum interval method" % (round(cl * 1e4) / 1e2))
    ax.legend()
    return ax
