"""Optimum interval upper limits (the re-entrant engine) and mass scans, for Python.

    import upperlim
    r = upperlim.limit([0.12, 0.4, 0.43, 0.9])      # cumulative signal fractions of the events
    r.limit, r.flags, r.interval

Everything runs on a loaded table set (`Tables`); without one the default set is loaded once:
the installed tables, else the source tree's data/tables/. Bad input raises ValueError (or
TypeError for an argument of the wrong kind) with the message the command line `upperlim`
prints, the option named as on the command line; an event is named by its index
(``fractions[3]``) where the command line names a file and line. Nothing here ends the
interpreter. See docs/python.md.
"""

# Helper modules under private names: the package's public names are those of __all__.
import warnings as _warnings
from collections import namedtuple as _namedtuple

import numpy as _np

from . import _core
from . import _paths

__all__ = [
    "Tables", "Result", "Interval", "UpperlimWarning", "limit", "limits", "cmax",
    "critical_value", "scan", "plot_exclusion", "default_table_folder", "ScanResult", "ScanArrays",
    "LimitArrays", "STATUS_NAMES",
    "MAX_EVENTS", "__version__",
    "combine", "CombinedResult",
]

__version__ = _paths.VERSION
MAX_EVENTS = _core.max_events

from ._args import (UpperlimWarning, default_table_folder, Tables, _tables, _vector, _real,
                    _integer, _root_choice, _threads)


# ---- one limit ----

Interval = _namedtuple("Interval", "low high low_fraction high_fraction events_inside")
Interval.__doc__ = """The optimum interval: end points numbered 0 (start of the range), 1 .. n
(the sorted events) and n + 1 (end of the range), their cumulative signal fractions, and the
number of events inside."""


class Result:
    """The upper limit of one event list, with what the command line reports about it.

    limit           upper limit on the expected signal count (background not included)
    n, cl, fmin, fmin_index, background    the problem
    iflag           the flag word; flags: its values as the command line's words, in
                    increasing value ("search-failed", "multiple-roots", ...)
    interval        the optimum interval (Interval)
    excluded        (low, high): the first range of signal counts below the limit that the root
                    search excluded, or None; excluded_ranges: all such ranges
    road            which road gave the limit: closed_form, large_mean_estimate, root_search,
                    lower_bound_excluded
    root_choice     "last" (the largest mean not excluded) or "specified" (the batch program's
                    rule), as asked for
    messages        diagnostics the computation recorded (the command line prints them)
    tables          the table folder and the SHA-256 of each file read, as the command line's
                    JSON gives them (no file without events: the closed form reads none)
    comparison      the other methods' limits from the same events, cl and background, as the
                    command line's JSON "comparison": {"poisson": {...}, "maximum_gap": {...},
                    "feldman_cousins": {...}}, each with status ("ok", ...), limit (expected
                    signal count, None unless ok), background_excluded and, when not ok, message
    """

    __slots__ = ("limit", "n", "cl", "fmin", "fmin_index", "background", "iflag", "flags",
                 "interval", "excluded", "excluded_ranges", "road", "root_choice", "messages",
                 "tables", "comparison")

    def __init__(self, d, tables=None):
        self.limit = d["limit"]
        self.n = d["n"]
        self.cl = d["cl"]
        self.fmin = d["fmin"]
        self.fmin_index = d["fmin_index"]
        self.background = d["background"]
        self.iflag = d["iflag"]
        self.flags = tuple(d["flags"])
        i = d["interval"]
        self.interval = Interval(i["low"], i["high"], i["low_fraction"], i["high_fraction"],
                                 i["events_inside"])
        self.excluded_ranges = tuple(tuple(r) for r in d["excluded_ranges"])
        self.excluded = self.excluded_ranges[0] if self.excluded_ranges else None
        self.road = d["road"]
        self.root_choice = d.get("root_choice", "last")
        self.messages = tuple(d["messages"])
        self.comparison = {k: dict(v) for k, v in d.get("comparison", {}).items()}
        if tables is None:
            self.tables = d.get("tables")
        else:
            p = tables._provenance
            self.tables = {"folder": p["folder"], "files": list(p["files"]) if self.n > 0 else []}

    @property
    def search_failed(self):
        """True when the root search failed (flag 64 on its own): the limit is not reliable."""
        return "search-failed" in self.flags

    def to_dict(self):
        """The command line's JSON object (same keys and values), plus fmin_index, road,
        excluded_ranges and messages."""
        return {
            "limit": self.limit, "n": self.n, "cl": self.cl, "fmin": self.fmin,
            "background": self.background, "iflag": self.iflag, "flags": list(self.flags),
            "interval": dict(self.interval._asdict()),
            "excluded": list(self.excluded) if self.excluded else None,
            "tables": None if self.tables is None else
            {"folder": self.tables["folder"], "files": [dict(f) for f in self.tables["files"]]},
            "fmin_index": self.fmin_index, "road": self.road, "root_choice": self.root_choice,
            "excluded_ranges": [list(r) for r in self.excluded_ranges],
            "messages": list(self.messages),
            "comparison": {k: dict(v) for k, v in self.comparison.items()},
        }

    def __eq__(self, other):
        if not isinstance(other, Result):
            return NotImplemented
        return self.to_dict() == other.to_dict()

    __hash__ = None

    def __repr__(self):
        g = lambda v: "%.6g" % v
        flags = ", ".join(self.flags) if self.flags else "no flags"
        iv = self.interval
        lines = [
            "upperlim.Result(limit=%s, n=%d, cl=%s, fmin=%s (index %d), background=%s,"
            % (g(self.limit), self.n, g(self.cl), g(self.fmin), self.fmin_index, g(self.background)),
            "    iflag=%d (%s), road=%s," % (self.iflag, flags, self.road),
            "    interval=points %d to %d (fractions %s to %s, %d event%s inside),"
            % (iv.low, iv.high, g(iv.low_fraction), g(iv.high_fraction), iv.events_inside,
               "" if iv.events_inside == 1 else "s"),
            "    excluded=%s)" % ("None" if self.excluded is None else
                                  "%s to %s" % (g(self.excluded[0]), g(self.excluded[1]))),
        ]
        return "\n".join(lines)


def _warn_failed(results, stacklevel=4):
    failed = [k for k, r in enumerate(results) if r.search_failed]
    if failed:
        _warn_count(len(failed), len(results), failed[0], stacklevel)


def _warn_count(failed, total, first, stacklevel=4):
    if total == 1:
        text = "the root search failed (flag 64); the limit reported is not reliable"
    else:
        text = ("the root search failed (flag 64) for %d of %d lists (first: list %d); those "
                "limits are not reliable" % (failed, total, first))
    _warnings.warn(text, UpperlimWarning, stacklevel=stacklevel)


def limit(fractions, cl=0.9, fmin_index=1, background=0.0, background_fractions=None,
          tables=None, root_choice="last"):
    """The optimum interval upper limit of one event list.

    fractions: the events' cumulative signal fractions (any order, each in [0, 1]);
    background_fractions: their cumulative background fractions, needed when background (the
    known expected background count) is not 0. cl in [0.8, 0.995]; fmin_index 1 .. 7 for the
    minimum interval fraction 0, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5. root_choice (`upperlim
    --roots`): "last", the largest mean that is not excluded (flag later-crossing when ranges
    below it are), or "specified", the batch program's rule. Returns a Result.
    """
    t = _tables(tables)
    fc = _vector(fractions, "fractions")
    fb = None if background_fractions is None else _vector(background_fractions, "background_fractions")
    r = Result(_core.limit(t._handle, fc, fb, _real(cl, "--cl"), _integer(fmin_index, "--fmin-index"),
                           _real(background, "--background"), _root_choice(root_choice)), t)
    _warn_failed([r])
    return r


LimitArrays = _namedtuple("LimitArrays", "limit iflag status n interval_low interval_high")
LimitArrays.__doc__ = """The limits of many lists as arrays (limits(..., as_arrays=True)), entry k
for list k: limit (float64), iflag (the flag word, int64), status (int8: 0 when the engine computed
the limit, else its refusal, named by STATUS_NAMES[code], with limit NaN), n (events), and the
optimum interval's end points interval_low and interval_high (as Result.interval numbers them)."""

# The names of LimitArrays.status codes ("ok", ...).
STATUS_NAMES = _core.status_names


def _fast_vector(x, name):
    # A contiguous float64 vector passes as it is (the common case of a study's many lists).
    if type(x) is _np.ndarray and x.dtype == _np.float64 and x.ndim == 1 and x.flags.c_contiguous:
        return x
    return _vector(x, name)


def limits(lists, cl=0.9, fmin_index=1, background=0.0, background_fractions=None, tables=None,
           threads=None, root_choice="last", as_arrays=False):
    """The limits of many event lists at once, spread over `threads` threads (None: one per
    core), with the interpreter's lock released while they run. Result k is exactly
    limit(lists[k], ...). background_fractions, when given, is a list parallel to `lists`
    (entries may be None).

    as_arrays=True returns a LimitArrays of numpy arrays instead of a list of Results: no Python
    object is made per list, and the events are checked and sorted on the worker threads too
    (the way for many small lists). A bad list raises as in the list form; a list the engine
    refuses gets its status code instead of raising."""
    t = _tables(tables)
    lists = list(lists)
    conv = _fast_vector if as_arrays else _vector
    fcs = [conv(x, "list %d: fractions" % k) for k, x in enumerate(lists)]
    fbs = []
    if background_fractions is not None:
        fbs = [None if x is None else conv(x, "list %d: background_fractions" % k)
               for k, x in enumerate(background_fractions)]
    args = (t._handle, fcs, fbs, _real(cl, "--cl"), _integer(fmin_index, "--fmin-index"),
            _real(background, "--background"), _threads(threads), _root_choice(root_choice))
    if as_arrays:
        a = LimitArrays(**_core.limits_arrays(*args))
        failed = _np.flatnonzero(a.iflag & 64)
        if failed.size:
            _warn_count(failed.size, len(lists), int(failed[0]), stacklevel=3)
        return a
    out = [Result(d, t) for d in _core.limits(*args)]
    _warn_failed(out)
    return out


def cmax(fractions, mean, fmin_index=1, background=0.0, background_fractions=None, tables=None):
    """CMax of an event list at the total expected count `mean` (signal plus background): the
    largest interval confidence level over the interval sizes whose largest expected share
    reaches the minimum fraction, as the limit search computes it. The limit is the signal count
    at which CMax reaches critical_value(cl, mean, fmin_index)."""
    t = _tables(tables)
    fc = _vector(fractions, "fractions")
    fb = None if background_fractions is None else _vector(background_fractions, "background_fractions")
    d = _core.cmax(t._handle, fc, fb, _real(mean, "mean"), _integer(fmin_index, "--fmin-index"),
                   _real(background, "--background"))
    return d["value"]


def critical_value(cl, mean, fmin_index=1, tables=None):
    """The critical value of CMax at confidence level cl, total expected count `mean` and
    minimum-fraction index fmin_index (the value below which a fraction cl of experiments
    stays)."""
    t = _tables(tables)
    return _core.critical_value(t._handle, _real(cl, "--cl"), _real(mean, "mean"),
                                _integer(fmin_index, "--fmin-index"))


from ._scan import scan, plot_exclusion, ScanResult, ScanArrays  # noqa: E402
from ._combine import combine, CombinedResult  # noqa: E402
