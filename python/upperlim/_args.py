"""The package's shared pieces: its warning class, the table sets and the conversion of
arguments (with the command line's messages). Every other module of the package imports them
from here, so that none imports the package itself."""

import numbers as _numbers
import operator as _operator
import os as _os
import threading as _threading

import numpy as _np

from . import _core
from . import _paths


class UpperlimWarning(UserWarning):
    """A warning of the command line (a failed root search, a coarse spectrum grid, ...)."""


# ---- tables ----

def default_table_folder():
    """The installed tables (inside this package when pip installed it) when they are there, else
    the source tree's."""
    installed = _os.path.normpath(
        _core.installed_table_folder(_os.path.abspath(__file__), _paths.INSTALLED_TABLES))
    if _os.path.isdir(installed) or not _paths.SOURCE_TABLES:
        return installed
    return _paths.SOURCE_TABLES


class Tables:
    """The table files of one folder, loaded once and then shared (also by threads).

    Tables(path=None, levels="deficit"): path None is `default_table_folder()`. levels "deficit"
    (the default) takes the interval levels near the whole range from their deficit and reads the
    critical values below mean 54.5 from the folder's deficit/ subfolder; "specified" is the
    batch program's rule with the seven files alone (the command line's --levels). A folder that
    lacks a file, or a file that does not read, raises ValueError with the command line's message.
    """

    def __init__(self, path=None, levels="deficit"):
        folder = default_table_folder() if path is None else _os.fspath(path)
        if not isinstance(folder, str):
            raise TypeError("tables: a folder path is needed, not %s" % type(path).__name__)
        if levels not in ("deficit", "specified"):
            raise ValueError("levels: %r is not \"deficit\" or \"specified\"" % (levels,))
        self._handle = _core.load_tables(folder, levels == "deficit")
        self._path = folder
        self._levels = levels
        self._provenance = {
            "folder": _os.path.realpath(folder),
            "files": [{"name": f["name"], "sha256": f["sha256"]} for f in self.files],
        }

    @property
    def path(self):
        """The folder the tables were read from."""
        return self._path

    @property
    def levels(self):
        """The level rule: "deficit" or "specified"."""
        return self._levels

    @property
    def files(self):
        """The files read: a list of dicts with name, path, bytes and sha256."""
        return _core.table_files(self._handle)

    def __repr__(self):
        return "upperlim.Tables(%r)" % self._path


_default_lock = _threading.Lock()
_default_tables = None


def _tables(tables):
    global _default_tables
    if tables is None:
        with _default_lock:
            if _default_tables is None:
                _default_tables = Tables()
            return _default_tables
    if isinstance(tables, Tables):
        return tables
    if isinstance(tables, (str, _os.PathLike)):
        return Tables(tables)
    raise TypeError("tables: a Tables object or a folder path is needed, not %s"
                    % type(tables).__name__)


# ---- argument conversion ----

def _vector(x, name):
    """A one-dimensional array of reals as contiguous float64 (other real dtypes and views are
    converted; anything else is refused)."""
    if isinstance(x, (str, bytes)) or x is None:
        raise TypeError("%s: a sequence of real numbers is needed, not %s" % (name, type(x).__name__))
    if isinstance(x, _np.ma.MaskedArray) and _np.ma.getmaskarray(x).any():
        raise ValueError("%s: masked entries are not accepted (fill or drop them first)" % name)
    try:
        a = _np.asarray(x)
    except (TypeError, ValueError) as e:
        raise TypeError("%s: not an array of real numbers (%s)" % (name, e)) from None
    if a.dtype.kind == "O":
        try:
            a = a.astype(_np.float64)
        except (TypeError, ValueError):
            raise TypeError("%s: not an array of real numbers (it holds %s)"
                            % (name, type(a.flat[0]).__name__ if a.size else "objects")) from None
    if a.dtype.kind not in "iuf":
        raise TypeError("%s: an array of real numbers is needed, not of dtype %s" % (name, a.dtype))
    if a.ndim != 1:
        if a.ndim == 0:
            raise TypeError("%s: a sequence of real numbers is needed, not a single number" % name)
        raise ValueError("%s: a one-dimensional array is needed, not one of shape %s"
                         % (name, a.shape))
    return _np.ascontiguousarray(a, dtype=_np.float64)


def _real(v, option):
    if isinstance(v, bool) or not isinstance(v, _numbers.Real):
        raise TypeError('%s: "%s" is not a number' % (option, v))
    return float(v)


def _integer(v, option):
    if isinstance(v, bool):
        raise TypeError('%s: "%s" is not an integer' % (option, v))
    try:
        i = _operator.index(v)
    except TypeError:
        raise TypeError('%s: "%s" is not an integer' % (option, v)) from None
    # The command line reads 64-bit integers: a larger one gets its message, not pybind11's.
    if not -2**63 <= i < 2**63:
        raise ValueError('%s: "%d" is not an integer' % (option, i))
    return i


def _root_choice(v):
    if not isinstance(v, str):
        raise TypeError("root_choice: \"last\" or \"specified\" is needed, not %s" % type(v).__name__)
    return v


def _threads(threads):
    if threads is None:
        return 0
    t = _integer(threads, "--threads")
    if t < 1:
        raise ValueError("--threads: %d is below 1" % t)
    return t
