"""upperlim.combine: the same numbers as `upperlim combine`, the engine's limit for one data set,
data sets given as dicts or objects, and ValueError for every bad input."""
import json
import os
import subprocess
from types import SimpleNamespace

import pytest

import upperlim

A = [0.9, 0.1, 0.35, 0.3]
B = [0.7, 0.2]
YB = [0.8, 0.1]


def test_concatenate_of_one_data_set_is_the_engine_limit_over_mu0():
    r = upperlim.combine([{"fractions": A, "mu0": 2.5}])
    assert r.limit == upperlim.limit(A).limit / 2.5
    assert r.datasets[0]["name"] == "d1" and r.datasets[0]["events"] == 4


@pytest.mark.parametrize("method", ["concatenate", "minimum"])
def test_the_numbers_are_the_command_lines(tool, tmp_path, method):
    (tmp_path / "a.txt").write_text("\n".join(map(str, A)) + "\n")
    (tmp_path / "b.txt").write_text("".join("%r %r\n" % p for p in zip(B, YB)))
    out = subprocess.run(
        [tool, "combine", "--dataset", "name=ge,events=a.txt,mu0=2", "--dataset",
         "name=xe,events=b.txt,mu0=1.5,background=1", "--method", method, "--trials", "2000",
         "--seed", "3", "--json"], cwd=tmp_path, capture_output=True, text=True, check=True)
    cli = json.loads(out.stdout)
    # One data set as a dict, the other as an object with attributes.
    xe = SimpleNamespace(name="xe", fractions=B, background_fractions=YB, mu0=1.5, background=1.0)
    r = upperlim.combine([{"name": "ge", "fractions": A, "mu0": 2}, xe], method=method,
                         trials=2000, seed=3, threads=2)
    assert r.limit == cli["limit"]
    assert r.total_signal_limit == cli["total_signal_limit"]
    assert [d["limit"] for d in r.datasets] == [d["limit"] for d in cli["datasets"]]
    assert r.comparison == cli["comparison"]
    assert r.comparison["poisson"]["status"] == "ok"
    if method == "minimum":
        assert r.uncertainty == cli["uncertainty"] and r.uncertainty > 0
        assert r.trials == 2000 and r.seed == 3


def test_minimum_is_the_same_for_any_thread_count():
    sets = [{"fractions": A, "mu0": 1}, {"fractions": B, "mu0": 3}]
    one = upperlim.combine(sets, method="minimum", trials=2000, threads=1)
    four = upperlim.combine(sets, method="minimum", trials=2000, threads=4)
    assert one.limit == four.limit and one.uncertainty == four.uncertainty


@pytest.mark.parametrize("datasets, kwargs, text", [
    ([{"fractions": A, "mu0": 0}], {}, "mu0"),
    ([{"fractions": A, "mu0": float("nan")}], {}, "mu0"),
    ([{"fractions": A, "mu0": float("inf")}], {}, "mu0"),
    ([{"fractions": [0.2, 1.5], "mu0": 1}], {}, "not in [0, 1]"),
    ([{"fractions": A, "mu0": 1, "name": "x"}, {"fractions": B, "mu0": 1, "name": "x"}], {},
     "given twice"),
    ([{"fractions": A, "mu0": 1}], {"method": "maximum"}, "unknown method"),
    ([{"fractions": A, "mu0": 1}], {"method": "minimum", "trials": 999}, "below 1000"),
    ([{"fractions": A, "mu0": 1, "background": 2}], {}, "background fraction"),
    ([{"fractions": A, "mu0": 1, "background": -1, "background_fractions": A}], {},
     "background"),
    ([{"mu0": 1}], {}, "fractions is missing"),
    ([], {}, "no data set"),
    ([{"fractions": A, "mu0": 1, "name": "n%d" % k} for k in range(17)], {}, "at most 16"),
    ([{"fractions": A, "mu0": 1}], {"cl": 0.5}, "confidence level"),
])
def test_bad_input_raises_value_error(datasets, kwargs, text):
    with pytest.raises(ValueError, match=None) as e:
        upperlim.combine(datasets, **kwargs)
    assert text in str(e.value)


def test_a_data_set_without_events_is_valid():
    r = upperlim.combine([{"fractions": [], "mu0": 1}, {"fractions": B, "mu0": 1}],
                         method="minimum", trials=1000)
    assert r.datasets[0]["events"] == 0 and r.limit > 0
