"""upperlim.limit / limits / cmax / critical_value against the command-line tool `upperlim`
(run with --json on the same events) and against what the method itself fixes."""
import json
import math
import os
import threading
import time
import warnings

import numpy as np
import pytest

import upperlim
from conftest import run_tool, tool_json

RNG = np.random.default_rng(20261222)


# The table of event lists: (name, fractions, background fractions, settings, the road the limit
# must take). Roads are fixed by the method's rules: n = 0 is the closed form; n >= 55 without
# background is the large-mean estimate (when it converges); a background always goes through
# the root search (or excludes everything).
CASES = [
    ("no events", [], None, dict(), "closed_form"),
    ("no events, cl 0.95", [], None, dict(cl=0.95), "closed_form"),
    ("one event", [0.37], None, dict(), "root_search"),
    ("four events", [0.9, 0.12, 0.43, 0.4], None, dict(), "root_search"),
    ("fmin index 4", [0.05, 0.31, 0.32, 0.33, 0.8], None, dict(fmin_index=4), None),
    ("cl 0.8", [0.2, 0.6], None, dict(cl=0.8), None),
    ("cl 0.995", [0.2, 0.6, 0.61], None, dict(cl=0.995), None),
    ("two roots, three events", [0.08, 0.202, 0.97], None, dict(), "root_search"),
    ("two roots, one event", [0.766], None, dict(), "root_search"),
    ("two roots, four events", [0.123, 0.146, 0.909, 0.987], None, dict(), "root_search"),
    ("100 events", list(RNG.random(100)), None, dict(), "large_mean_estimate"),
    ("400 events, fmin 3", list(RNG.random(400)), None, dict(fmin_index=3), "large_mean_estimate"),
    ("2000 events", list(RNG.random(2000)), None, dict(cl=0.95), "large_mean_estimate"),
    ("background 2.5", [0.1, 0.35, 0.5, 0.52, 0.9], [0.01, 0.1225, 0.25, 0.2704, 0.81],
     dict(background=2.5), "root_search"),
    ("background, 60 events", None, None, dict(background=30.0), "root_search"),
    ("background excludes all", [0.5], [0.5], dict(background=8.0), "lower_bound_excluded"),
    ("background with no events", [], None, dict(background=1.5), "closed_form"),
]


def _case_lists(name, fc, fb, settings):
    if name == "background, 60 events":
        fc = np.random.default_rng(5).random(60)
        fb = fc ** 2
    return fc, fb


@pytest.mark.parametrize("name,fc,fb,settings,road", CASES, ids=[c[0] for c in CASES])
def test_limit_equals_the_tool(tool, tables, tmp_path, name, fc, fb, settings, road):
    fc, fb = _case_lists(name, fc, fb, settings)
    expected = tool_json(tool, tmp_path, fc, fb, **settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", upperlim.UpperlimWarning)
        r = upperlim.limit(fc, background_fractions=fb, tables=tables, **settings)
    got = r.to_dict()
    for key, value in expected.items():
        assert got[key] == value, key
    assert set(expected) <= set(got)
    if road is not None:
        assert r.road == road


def test_the_table_covers_the_flags_it_is_meant_to(tables):
    # The table above is only a test of flags 512 and 192 if those cases do raise them.
    def flags(name):
        c = next(c for c in CASES if c[0] == name)
        fc, fb = _case_lists(c[0], c[1], c[2], c[3])
        return upperlim.limit(fc, background_fractions=fb, tables=tables, **c[3]).flags
    # (The default root choice, the last crossing, flags their excluded ranges as 512.)
    for name in ("two roots, three events", "two roots, one event", "two roots, four events"):
        assert "later-crossing" in flags(name)
    assert flags("background excludes all") == ("background-excludes-all",)


def test_closed_form_without_events(tables):
    # With no event the limit solves P(0 events) = 1 - cl: mu = ln(1 / (1 - cl)).
    for cl in (0.8, 0.9, 0.95, 0.995):
        assert upperlim.limit([], cl=cl, tables=tables).limit == pytest.approx(
            math.log(1 / (1 - cl)), rel=1e-15)


def test_the_limit_is_where_cmax_crosses_its_critical_value(tables):
    # fup(mu) = CMax(mu) - critical value(mu) changes sign at the limit (root search road);
    # the root finder's relative accuracy is 1e-4, so 1e-3 on either side is past the root.
    fc = [0.12, 0.4, 0.43, 0.9]
    r = upperlim.limit(fc, tables=tables)
    assert r.road == "root_search" and not r.flags
    below, above = r.limit * (1 - 1e-3), r.limit * (1 + 1e-3)
    fup = lambda mu: upperlim.cmax(fc, mu, tables=tables) - upperlim.critical_value(0.9, mu, tables=tables)
    assert fup(below) < 0 < fup(above)
    # With a background: the total mean is signal + background.
    fb = [0.05, 0.3, 0.35, 0.95]
    rb = upperlim.limit(fc, background=1.0, background_fractions=fb, tables=tables)
    fupb = lambda mu: (upperlim.cmax(fc, mu + 1.0, background=1.0, background_fractions=fb, tables=tables)
                       - upperlim.critical_value(0.9, mu + 1.0, tables=tables))
    assert fupb(rb.limit * (1 - 1e-3)) < 0 < fupb(rb.limit * (1 + 1e-3))


def test_cmax_without_events(tables):
    # Without events the one interval is the whole range with 0 events, and its level at mean x
    # is the probability that an experiment has at least one event: CMax = 1 - e^-x, on both
    # sides of the large-mean boundary 54.5.
    for x in (0.5, 1.0, 2.0, 4.0, 8.0, 20.0, 60.0):
        assert upperlim.cmax([], x, tables=tables) == pytest.approx(1 - math.exp(-x), abs=1e-6)


# ---- many lists ----

def _many_lists():
    rng = np.random.default_rng(11)
    lists = [[], list(rng.random(1)), [0.766], [0.08, 0.202, 0.97]]
    for n in (2, 3, 5, 8, 13, 21, 34, 55, 60, 89, 150, 300):
        lists.append(list(rng.random(n)))
    return lists


def test_limits_with_threads_equals_one_call_each(tables):
    lists = _many_lists()
    one_by_one = [upperlim.limit(x, tables=tables) for x in lists]
    for threads in (1, 3, 8):
        assert upperlim.limits(lists, tables=tables, threads=threads) == one_by_one
    assert upperlim.limits(lists, tables=tables) == one_by_one


def _process_threads():
    return len(os.listdir("/proc/self/task"))


def test_limits_with_two_threads_runs_at_most_three_threads(tables):
    # Lists of 20,000 events: above the size from which an interval table may be shared out over
    # threads. limits(threads=2) runs two workers beside the calling thread, and each worker's
    # engine call starts no thread of its own. A sampler thread counts the process's threads
    # while the call runs (it releases the interpreter's lock); a helper thread would have to
    # exist for the count to go over, so the assertion does not depend on timing.
    rng = np.random.default_rng(20270102)
    lists = [list(rng.random(20000)) for _ in range(3)]
    before = _process_threads()  # the calling thread and whatever the process already runs
    done = threading.Event()
    counts = []

    def sample():
        while not done.is_set():
            counts.append(_process_threads())

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        got = upperlim.limits(lists, tables=tables, threads=2)
    finally:
        done.set()
        sampler.join()
    assert counts
    # before + the sampler + the two workers: the calling thread and its two workers, at most 3.
    assert max(counts) - 1 <= before + 2
    assert got == [upperlim.limit(x, tables=tables) for x in lists]


def test_limits_with_background_equals_one_call_each(tables):
    rng = np.random.default_rng(12)
    lists = [np.sort(rng.random(n)) for n in (0, 1, 4, 9, 30)]
    fbs = [x ** 2 for x in lists]
    one_by_one = [upperlim.limit(x, background=0.7, background_fractions=b, tables=tables)
                  for x, b in zip(lists, fbs)]
    assert upperlim.limits(lists, background=0.7, background_fractions=fbs, tables=tables,
                           threads=4) == one_by_one


@pytest.mark.parametrize("core,kwargs", [("limits", {}), ("limits_arrays", {"as_arrays": True})])
def test_limits_releases_the_interpreter_lock(tables, monkeypatch, core, kwargs):
    # While the limits run in another thread, this thread keeps running Python code: it counts
    # its loop turns inside the window of the extension's call (timed around the call itself,
    # so that the Python code before and after it does not count). Holding the lock for the
    # whole call would allow no turn at all, or one at the very start.
    lists = [RNG.random(20) for _ in range(2000)]  # about 0.3 s on one thread
    window = {}
    inner = getattr(upperlim._core, core)

    def timed(*args):
        window["start"] = time.monotonic()
        try:
            return inner(*args)
        finally:
            window["end"] = time.monotonic()

    monkeypatch.setattr(upperlim._core, core, timed)
    th = threading.Thread(target=lambda: upperlim.limits(lists, tables=tables, threads=1, **kwargs))
    stamps = []
    th.start()
    while th.is_alive():
        stamps.append(time.monotonic())
        time.sleep(0.001)
    th.join()
    inside = [s for s in stamps if window["start"] < s < window["end"]]
    assert window["end"] - window["start"] > 0.05
    assert len(inside) > 10


def _as_arrays(results):
    return (np.array([r.limit for r in results]), np.array([r.iflag for r in results]),
            np.array([r.n for r in results]), np.array([r.interval.low for r in results]),
            np.array([r.interval.high for r in results]))


@pytest.mark.parametrize("root_choice", ["last", "specified"])
def test_limits_as_arrays_equal_the_results(tables, root_choice):
    # Every road (no events, root searches with two roots, the large-mean estimate), with and
    # without a background, on 1 and several threads, and a list of another dtype and layout.
    lists = _many_lists() + [np.arange(10, dtype=np.float32)[::-1] / 10]
    want = upperlim.limits(lists, tables=tables, root_choice=root_choice)
    for threads in (1, 4):
        a = upperlim.limits(lists, tables=tables, threads=threads, root_choice=root_choice,
                            as_arrays=True)
        assert isinstance(a, upperlim.LimitArrays)
        assert all(isinstance(v, np.ndarray) and len(v) == len(lists) for v in a)
        got = (a.limit, a.iflag, a.n, a.interval_low, a.interval_high)
        for g, w in zip(got, _as_arrays(want)):
            assert np.array_equal(g, w)
        assert a.limit.dtype == np.float64 and a.iflag.dtype == np.int64
        assert not a.status.any() and upperlim.STATUS_NAMES[0] == "ok"
    rng = np.random.default_rng(12)
    lists = [np.sort(rng.random(n)) for n in (0, 1, 4, 9, 30)]
    fbs = [x ** 2 for x in lists]
    want = upperlim.limits(lists, background=0.7, background_fractions=fbs, tables=tables,
                           root_choice=root_choice)
    a = upperlim.limits(lists, background=0.7, background_fractions=fbs, tables=tables,
                        threads=3, root_choice=root_choice, as_arrays=True)
    for g, w in zip((a.limit, a.iflag, a.n, a.interval_low, a.interval_high), _as_arrays(want)):
        assert np.array_equal(g, w)


def test_limits_as_arrays_refuse_a_bad_list_as_the_results_do(tables):
    # The lowest bad index is named, whichever thread meets it first.
    lists = [[0.5]] * 50 + [[0.2, 1.5]] + [[0.3]] * 50 + [[float("nan")]]
    for threads in (1, 4):
        with pytest.raises(ValueError) as arrays:
            upperlim.limits(lists, tables=tables, threads=threads, as_arrays=True)
        with pytest.raises(ValueError) as results:
            upperlim.limits(lists, tables=tables, threads=threads)
        assert str(arrays.value) == str(results.value) == \
            "list 50: fractions[1]: signal fraction 1.5 is outside [0, 1]"
    with pytest.raises(TypeError):
        upperlim.limits([["a"]], tables=tables, as_arrays=True)
    a = upperlim.limits([], tables=tables, as_arrays=True)
    assert len(a.limit) == 0


# Lists whose two root choices differ (the later crossing) or agree; the tool's --roots gives the
# reference.
ROOT_CASES = [c for c in CASES if c[0] in ("one event", "two roots, three events", "two roots, one event",
                                            "two roots, four events", "background 2.5")]


@pytest.mark.parametrize("name,fc,fb,settings,road", ROOT_CASES, ids=[c[0] for c in ROOT_CASES])
def test_the_specified_root_choice_equals_the_tools(tool, tables, tmp_path, name, fc, fb, settings,
                                                      road):
    expected = tool_json(tool, tmp_path, fc, fb, roots="specified", **settings)
    r = upperlim.limit(fc, background_fractions=fb, tables=tables, root_choice="specified",
                       **settings)
    got = r.to_dict()
    for key, value in expected.items():
        assert got[key] == value, key
    assert r.root_choice == "specified" and "later-crossing" not in r.flags
    [a] = upperlim.limits([fc], background_fractions=None if fb is None else [fb],
                          tables=tables, root_choice="specified", **settings)
    assert a == r
    if name.startswith("two roots"):
        last = upperlim.limit(fc, tables=tables, **settings)
        assert last.root_choice == "last" and last.limit != r.limit


@pytest.mark.parametrize("value,error", [("first", ValueError), ("", ValueError), (1, TypeError),
                                         (None, TypeError)])
def test_a_bad_root_choice_is_refused(tables, value, error):
    with pytest.raises(error, match="root_choice"):
        upperlim.limit([0.5], tables=tables, root_choice=value)
    with pytest.raises(error, match="root_choice"):
        upperlim.limits([[0.5]], tables=tables, root_choice=value, as_arrays=True)


def test_search_failed_warns(tables, monkeypatch):
    # A failed root search is reported like the command line does (a warning, the limit kept).
    d = {"limit": 1.0, "n": 1, "cl": 0.9, "fmin": 0.0, "fmin_index": 1, "background": 0.0,
         "iflag": 64, "flags": ["search-failed"], "excluded_ranges": [], "road": "root_search",
         "messages": [], "interval": {"low": 0, "high": 2, "low_fraction": 0.0,
                                      "high_fraction": 1.0, "events_inside": 1}}
    monkeypatch.setattr(upperlim._core, "limit", lambda *a: d)
    with pytest.warns(upperlim.UpperlimWarning, match="root search failed"):
        r = upperlim.limit([0.5], tables=tables)
    assert r.search_failed and r.limit == 1.0


def test_result_repr_and_dict(tables):
    r = upperlim.limit([0.766], tables=tables)
    text = repr(r)
    assert "limit=%.6g" % r.limit in text and "later-crossing" in text
    assert "excluded=%.6g to %.6g" % r.excluded in text
    d = r.to_dict()
    assert d["excluded"] == list(r.excluded) and d["road"] == "root_search"
    assert upperlim.Result(dict(d, excluded_ranges=d["excluded_ranges"])) == r


_NO_THREADS_CHILD = r"""
import os, resource, sys
import numpy as np
import upperlim
t = upperlim.Tables()
lists = [np.sort(np.random.default_rng(k).random(5)) for k in range(12)]
want = [upperlim.limit(x, tables=t).limit for x in lists]
# User nobody only now, with the package and its tables loaded: the build tree need not be
# readable by nobody (a clone under /root is not).
os.setgid(65534)
os.setuid(65534)
resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
import threading
try:
    threading.Thread(target=lambda: None).start()
    sys.exit(4)  # the limit does not hold here
except RuntimeError:
    pass
got = [r.limit for r in upperlim.limits(lists, threads=8, tables=t)]
arrays = upperlim.limits(lists, threads=8, tables=t, as_arrays=True)
sys.exit(0 if got == want and list(arrays.limit) == want else 1)
"""


def test_limits_go_on_when_no_thread_can_be_created():
    # A child interpreter as user nobody with RLIMIT_NPROC 1: every thread creation fails, as
    # under a full pids cgroup. limits(threads=8) must compute on the calling thread.
    import os
    import subprocess
    import sys
    if os.geteuid() != 0:
        pytest.skip("needs root to run the child as another user")

    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    p = subprocess.run([sys.executable, "-c", _NO_THREADS_CHILD], env=env,
                       capture_output=True, text=True, timeout=120)
    if p.returncode == 4:
        pytest.skip("this system does not limit the child's threads")
    assert p.returncode == 0, (p.returncode, p.stderr[-2000:])


def _reproducer_list():
    """The event list of the report on the critical value near mean 100,000, made exactly as its
    one-liner makes it: list 21 of 1,500 Poisson(100,000) counts from default_rng([7303, 2])."""
    rng = np.random.default_rng([7303, 2])
    ns = rng.poisson(100000, size=1500)
    for n in ns[:21]:
        rng.random(n)
    return rng.random(ns[21])


def test_the_limit_near_100000_is_the_last_crossing_of_the_reproducer(tool, tmp_path):
    # fup was -3.05e-4 at 100,000 and stayed <= 0 up to about 100,018, but a step of the
    # critical value where the main table's last column meets its asymptotic form made the first
    # crossing 99,998.78 the limit. The limit must be the last crossing: fup <= 0 just below it
    # and at every mean from 99,998.78 up, > 0 just above it.
    x = _reproducer_list()
    # numpy's Generator streams (PCG64 doubles, Poisson counts) are the report's: 99,575 events.
    assert x.size == 99575, "numpy's random stream is not the report's: another list"
    r = upperlim.limit(x)
    assert not r.search_failed and r.limit > 100000
    fup = lambda mu: upperlim.cmax(x, mu) - upperlim.critical_value(0.9, mu)
    for mu in (99998.78, 100000.0, 100010.0, r.limit - 1.0):
        assert fup(mu) <= 0, mu
    assert fup(r.limit + 1.0) > 0
    # The command line, on the list written as the report writes it, says the same.
    path = tmp_path / "l21.txt"
    np.savetxt(path, x, fmt="%.17g")
    status, out, err = run_tool(tool, ["--json", str(path)])
    assert status == 0, err
    assert json.loads(out)["limit"] == r.limit
