"""Bad input raises with the command line's message; arrays of other dtypes and views are
converted (or refused clearly); nothing ends the interpreter."""
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import upperlim
from conftest import run_tool


def _tool_message(tool, tmp_path, args, events_text):
    status, _, err = run_tool(tool, args, events_text, tmp_path)
    assert status == 2, err
    assert err.startswith("upperlim: ") and err.endswith("\n") and err.count("\n") == 1, err
    return err[len("upperlim: "):-1]


def _located(message, events_file):
    """The tool's 'FILE:LINE: text' as the module writes it: 'fractions[LINE-1]: text' (an event
    is named by its index; a bad background fraction by its index in background_fractions);
    'FILE: text' as 'fractions: text'."""
    m = re.match(re.escape(events_file) + r":(\d+): (.*)$", message)
    if m:
        array = "background_fractions" if m.group(2).startswith("background fraction ") else "fractions"
        return "%s[%d]: %s" % (array, int(m.group(1)) - 1, m.group(2))
    if message.startswith(events_file + ": "):
        return "fractions: " + message[len(events_file) + 2:]
    return message


# (case, module arguments, tool arguments, events file text)
BAD = [
    ("cl below range", dict(fractions=[0.5], cl=0.7), ["--cl", "0.7"], "0.5\n"),
    ("cl above range", dict(fractions=[0.5], cl=0.996), ["--cl", "0.996"], "0.5\n"),
    ("cl nan", dict(fractions=[0.5], cl=float("nan")), ["--cl", "nan"], "0.5\n"),
    ("cl inf", dict(fractions=[0.5], cl=float("inf")), ["--cl", "inf"], "0.5\n"),
    ("fmin index 0", dict(fractions=[0.5], fmin_index=0), ["--fmin-index", "0"], "0.5\n"),
    ("fmin index 8", dict(fractions=[0.5], fmin_index=8), ["--fmin-index", "8"], "0.5\n"),
    ("negative background", dict(fractions=[0.5], background=-1.0), ["--background", "-1"], "0.5\n"),
    ("fraction above 1", dict(fractions=[0.2, 1.5]), [], "0.2\n1.5\n"),
    ("negative fraction", dict(fractions=[-0.25]), [], "-0.25\n"),
    ("nan fraction", dict(fractions=[0.1, float("nan")]), [], "0.1\nnan\n"),
    ("inf fraction", dict(fractions=[float("inf")]), [], "inf\n"),
    ("background fraction missing",
     dict(fractions=[0.2, 0.3], background=1.0), ["--background", "1"], "0.2\n0.3\n"),
    ("second background fraction missing",
     dict(fractions=[0.2, 0.3], background=1.0, background_fractions=[0.1]),
     ["--background", "1"], "0.2 0.1\n0.3\n"),
    ("background fraction above 1",
     dict(fractions=[0.2], background=1.0, background_fractions=[1.25]),
     ["--background", "1"], "0.2 1.25\n"),
    ("background fractions decrease",
     dict(fractions=[0.6, 0.2], background=1.0, background_fractions=[0.1, 0.3]),
     ["--background", "1"], "0.6 0.1\n0.2 0.3\n"),
]


@pytest.mark.parametrize("case,kwargs,args,text", BAD, ids=[b[0] for b in BAD])
def test_bad_input_raises_the_tools_message(tool, tables, tmp_path, case, kwargs, args, text):
    expected = _located(_tool_message(tool, tmp_path, args, text),
                        os.path.join(str(tmp_path), "events.txt"))
    with pytest.raises(ValueError) as e:
        upperlim.limit(tables=tables, **kwargs)
    assert str(e.value) == expected


def test_too_many_events(tool, tables, tmp_path):
    n = upperlim.MAX_EVENTS + 1
    fc = np.linspace(0.0, 1.0, n)
    expected = _located(_tool_message(tool, tmp_path, [], "\n".join(repr(v) for v in fc) + "\n"),
                        os.path.join(str(tmp_path), "events.txt"))
    with pytest.raises(ValueError) as e:
        upperlim.limit(fc, tables=tables)
    assert str(e.value) == expected == "fractions: more than 149999 events"


def test_missing_table_folder(tool, tmp_path):
    missing = str(tmp_path / "nowhere")
    expected = _tool_message(tool, tmp_path, ["--tables", missing], "0.5\n")
    with pytest.raises(ValueError) as e:
        upperlim.Tables(missing)
    assert str(e.value) == expected
    (tmp_path / "some").mkdir()
    (tmp_path / "some" / "CMaxf.txt").write_text("")
    expected = _tool_message(tool, tmp_path, ["--tables", str(tmp_path / "some")], "0.5\n")
    with pytest.raises(ValueError) as e:
        upperlim.limit([0.5], tables=str(tmp_path / "some"))
    assert str(e.value) == expected


def test_tables_that_do_not_cover_the_settings(tool, tmp_path):
    writer = os.environ.get("UPPERLIM_FIXTURE_TABLES")
    if not writer:
        pytest.skip("UPPERLIM_FIXTURE_TABLES names the fixture table writer")
    folder = str(tmp_path / "three_planes")
    os.mkdir(folder)
    subprocess.run([writer, folder, "three-planes"], check=True)
    expected = _tool_message(tool, tmp_path, ["--tables", folder, "--fmin-index", "4"], "0.5\n")
    few = upperlim.Tables(folder)
    with pytest.raises(ValueError) as e:
        upperlim.limit([0.5], fmin_index=4, tables=few)
    assert str(e.value) == expected
    assert "do not cover --cl 0.9 with --fmin-index 4" in expected
    with pytest.raises(ValueError) as e:
        upperlim.limits([[0.5], [0.2]], fmin_index=4, tables=few)
    assert str(e.value) == "list 0: " + expected
    # Covered settings work on the same set, and no events need no critical value.
    assert upperlim.limit([0.5], fmin_index=3, tables=few).n == 1
    assert upperlim.limit([], fmin_index=4, tables=few).road == "closed_form"


def test_a_broken_table_file_is_an_error_not_the_end(tool, tables, tmp_path):
    # A table that does not read is where the serial interface would stop the run.
    folder = tmp_path / "broken"
    shutil.copytree(tables.path, folder)  # the seven files and deficit/
    cltable = folder / "CLtable.txt"
    cltable.write_bytes(cltable.read_bytes()[:100])
    expected = _tool_message(tool, tmp_path, ["--tables", str(folder)], "0.5\n")
    with pytest.raises(ValueError) as e:
        upperlim.Tables(folder)
    assert str(e.value) == expected and "CLtable.txt" in expected
    assert upperlim.limit([0.5], tables=tables).limit > 0  # still here, and working


def test_limits_names_the_list(tables):
    with pytest.raises(ValueError) as e:
        upperlim.limits([[0.1], [0.2, 1.5]], tables=tables)
    assert str(e.value) == "list 1: fractions[1]: signal fraction 1.5 is outside [0, 1]"
    with pytest.raises(ValueError, match=r"^--threads: 0 is below 1$"):
        upperlim.limits([[0.1]], tables=tables, threads=0)


def test_other_bad_arguments(tables):
    with pytest.raises(ValueError, match=r"^background_fractions holds 3 values for 2 events$"):
        upperlim.limit([0.1, 0.2], background_fractions=[0.1, 0.2, 0.3], tables=tables)
    with pytest.raises(ValueError, match=r"^mean: 0 is not positive$"):
        upperlim.cmax([0.5], 0.0, tables=tables)
    with pytest.raises(ValueError, match=r"^mean: -1 is not positive$"):
        upperlim.critical_value(0.9, -1.0, tables=tables)
    with pytest.raises(ValueError, match=r"^--cl: 0.5 is outside \[0.8, 0.995\]$"):
        upperlim.critical_value(0.5, 3.0, tables=tables)


# ---- kinds and dtypes ----

WRONG_KIND = [
    ("a string", dict(fractions="0.5")),
    ("strings", dict(fractions=np.array(["0.5", "0.6"]))),
    ("complex", dict(fractions=np.array([0.5 + 0j]))),
    ("booleans", dict(fractions=np.array([True, False]))),
    ("objects", dict(fractions=[0.5, None, "x"])),
    ("a single number", dict(fractions=0.5)),
    ("cl as text", dict(fractions=[0.5], cl="0.9")),
    ("fmin index 2.0", dict(fractions=[0.5], fmin_index=2.0)),
    ("background as text", dict(fractions=[0.5], background="1")),
    ("tables of the wrong kind", dict(fractions=[0.5], tables=3)),
]


@pytest.mark.parametrize("case,kwargs", WRONG_KIND, ids=[w[0] for w in WRONG_KIND])
def test_arguments_of_the_wrong_kind_raise_type_error(tables, case, kwargs):
    kwargs.setdefault("tables", tables)
    with pytest.raises(TypeError) as e:
        upperlim.limit(**kwargs)
    assert str(e.value)  # says what was wrong


def test_the_wrong_kind_is_named():
    with pytest.raises(TypeError, match=r'^--fmin-index: "2.0" is not an integer$'):
        upperlim.limit([0.5], fmin_index=2.0)
    with pytest.raises(TypeError, match=r"^fractions: an array of real numbers is needed, not of dtype complex128$"):
        upperlim.limit(np.array([0.5 + 0j]))


def test_shapes_and_masks_are_refused_clearly(tables):
    with pytest.raises(ValueError, match=r"^fractions: a one-dimensional array is needed, not one of shape \(2, 2\)$"):
        upperlim.limit(np.full((2, 2), 0.5), tables=tables)
    masked = np.ma.masked_array([0.2, 0.5], mask=[False, True])
    with pytest.raises(ValueError, match="masked entries"):
        upperlim.limit(masked, tables=tables)
    # A masked array without masked entries is just its values.
    assert upperlim.limit(np.ma.masked_array([0.2, 0.5]), tables=tables) == upperlim.limit([0.2, 0.5], tables=tables)


def test_other_dtypes_and_views_are_converted(tables):
    base = np.array([0.91, 0.12, 0.40, 0.43, 0.75, 0.05])
    reference = upperlim.limit(base, tables=tables)
    same = [
        list(base),
        tuple(base),
        base.astype(">f8"),                     # other byte order
        np.repeat(base, 2)[::2],                # strided view
        np.stack([base, base], axis=1)[:, 0],   # column of a C-ordered array
        np.asfortranarray(np.stack([base, base]))[0],
        base[::-1].copy()[::-1],                # negative stride
        np.array(base, dtype=object),
        base.astype(np.longdouble),
    ]
    for x in same:
        assert upperlim.limit(x, tables=tables) == reference
    # float32 values are the float32 numbers widened: the same as their float64 copy.
    f32 = base.astype(np.float32)
    assert upperlim.limit(f32, tables=tables) == upperlim.limit(f32.astype(np.float64), tables=tables)
    # Integers are real numbers too.
    assert upperlim.limit(np.array([0, 1], dtype=np.int8), tables=tables) == \
        upperlim.limit([0.0, 1.0], tables=tables)
    # The caller's array is left as it was (the module sorts its own copy).
    before = base.copy()
    upperlim.limit(base, tables=tables)
    assert np.array_equal(base, before)


def test_pandas_series_are_arrays(tables):
    pd = pytest.importorskip("pandas")
    s = pd.Series([0.3, 0.8, 0.1], index=[10, 20, 30])
    assert upperlim.limit(s, tables=tables) == upperlim.limit([0.3, 0.8, 0.1], tables=tables)


def test_nothing_ends_the_interpreter():
    # Every refusal above, in a fresh interpreter, then one more line: the process must reach it.
    code = r'''
import upperlim
bad = [dict(fractions=[0.5], cl=0.1), dict(fractions=[0.5], fmin_index=9), dict(fractions=[2.0]),
       dict(fractions=[0.5] * 150000), dict(fractions=[0.2], background=1.0)]
for kw in bad:
    try:
        upperlim.limit(**kw)
    except ValueError:
        pass
for call in (lambda: upperlim.Tables("/nonexistent"), lambda: upperlim.critical_value(0.9, -1),
             lambda: upperlim.cmax([0.5], float("nan"))):
    try:
        call()
    except ValueError:
        pass
print("still here")
'''
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert p.returncode == 0 and p.stdout == "still here\n", p.stderr
