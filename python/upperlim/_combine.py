"""One upper limit from several data sets: upperlim.combine (see docs/python.md)."""

import numbers

import numpy as np

from . import _core
from ._args import _tables, _threads, _vector

__all__ = ["combine", "CombinedResult"]


class CombinedResult:
    """The combined limit of several data sets.

    limit               upper limit on the strength s, in units of the reference (s = 1 gives
                        each data set its mu0)
    total_signal_limit  the total expected signal s K at the limit (K = sum of the mu0)
    method              "concatenate" or "minimum"
    uncertainty         minimum: the Monte Carlo standard uncertainty of limit (0 otherwise);
                        limit_low, limit_high: the limits with the simulated quantile one
                        standard deviation of its rank below and above
    trials, seed        minimum: pseudo-experiments per strength and their seed
    cl, fmin_index      the settings
    iflag               concatenate: the engine's flag word; minimum: 192 when the lowest
                        strength is already excluded
    datasets            per data set a dict: name, events, mu0, background, limit (its own
                        limit on s), signal_limit (on its expected signal count), iflag
    messages            diagnostics the engine recorded
    comparison          the other methods on s, as upperlim combine --json gives them: poisson
                        and feldman_cousins from all events with the total background, and for
                        concatenate maximum_gap of the merged list; each a dict of status,
                        limit (None unless ok), background_excluded[, message]
    """

    __slots__ = ("limit", "total_signal_limit", "method", "uncertainty", "limit_low",
                 "limit_high", "trials", "seed", "cl", "fmin_index", "iflag", "datasets",
                 "messages", "comparison")

    def __init__(self, d, cl, fmin_index):
        for k in ("limit", "total_signal_limit", "method", "uncertainty", "limit_low",
                  "limit_high", "trials", "seed", "iflag"):
            setattr(self, k, d[k])
        self.cl = cl
        self.fmin_index = fmin_index
        self.datasets = [dict(x) for x in d["datasets"]]
        self.messages = tuple(d["messages"])
        self.comparison = {k: dict(v) for k, v in d.get("comparison", {}).items()}

    def to_dict(self):
        return {k: (list(getattr(self, k)) if k == "messages" else getattr(self, k))
                for k in self.__slots__}

    def __repr__(self):
        extra = (" +- %.4g" % self.uncertainty) if self.method == "minimum" else ""
        return "upperlim.CombinedResult(method=%r, limit=%.6g%s, datasets=%r)" % (
            self.method, self.limit, extra, [x["name"] for x in self.datasets])


def _field(ds, key, default=None, required=False):
    if isinstance(ds, dict):
        if key in ds:
            return ds[key]
    elif hasattr(ds, key):
        return getattr(ds, key)
    if required:
        raise ValueError("data set: %s is missing" % key)
    return default


def _real(v, what):
    if isinstance(v, bool) or not isinstance(v, numbers.Real):
        raise TypeError('%s: "%s" is not a number' % (what, v))
    return float(v)


def _integer(v, what):
    if isinstance(v, bool) or not isinstance(v, numbers.Integral):
        raise TypeError('%s: "%s" is not an integer' % (what, v))
    return int(v)


def combine(datasets, method="concatenate", cl=0.9, fmin_index=1, trials=20000, seed=1,
            threads=None, tables=None):
    """One upper limit on the signal strength from several data sets.

    datasets: a sequence (in the order fixed before looking at the data) of dicts or objects
    with `fractions` (the events' cumulative signal fractions within the data set, any order),
    `mu0` (its expected signal count at the reference strength), and optionally `background`
    (its known expected background count), `background_fractions` (needed with a background)
    and `name` (default "d1", "d2", ...). method: "concatenate" (the data sets laid end to end
    in their shares of the total signal; one engine call; depends on the order) or "minimum"
    (the most constraining data set, its critical value simulated with `trials`
    pseudo-experiments per strength from `seed`, on `threads` threads; the same result for any
    thread count). Returns a CombinedResult. Bad input raises ValueError (TypeError for an
    argument of the wrong kind) before any work.
    """
    t = _tables(tables)
    if isinstance(datasets, dict) or isinstance(datasets, (str, bytes)):
        raise TypeError("datasets: a sequence of data sets is needed")
    sets = []
    for k, ds in enumerate(list(datasets)):
        name = _field(ds, "name")
        name = "d%d" % (k + 1) if name is None else str(name)
        label = "data set %s" % name
        fc = _vector(_field(ds, "fractions", required=True), label + ": fractions")
        mu0 = _real(_field(ds, "mu0", required=True), label + ": mu0")
        background = _real(_field(ds, "background", 0.0), label + ": background")
        fb = _field(ds, "background_fractions")
        if fb is not None:
            fb = _vector(fb, label + ": background_fractions")
            if fb.shape != fc.shape:
                raise ValueError("%s: %d background fractions for %d events"
                                 % (label, fb.size, fc.size))
            order = np.lexsort((fb, fc))
            fc, fb = np.ascontiguousarray(fc[order]), np.ascontiguousarray(fb[order])
        else:
            fc = np.sort(fc)
        if background == 0.0:
            fb = None
        sets.append((name, fc, fb, mu0, background))
    if not isinstance(method, str):
        raise TypeError("method: a name is needed (concatenate or minimum)")
    cl = _real(cl, "--cl")
    fmin_index = _integer(fmin_index, "--fmin-index")
    trials = _integer(trials, "--trials")
    seed = _integer(seed, "--seed")
    if seed < 0:
        raise ValueError("--seed: %d is below 0" % seed)
    d = _core.combine(t._handle, sets, method, cl, fmin_index, trials, seed, _threads(threads))
    return CombinedResult(d, cl, fmin_index)
