"""The package's modules import each other only downward: no module imports the package itself
(`import upperlim`, or `from . import name` of a name that __init__ defines), so that importing
any of them never depends on __init__ having finished."""
import ast
import os

import upperlim

PACKAGE = os.path.dirname(upperlim.__file__)
MODULES = sorted(f for f in os.listdir(PACKAGE) if f.endswith(".py") and f != "__init__.py")


def _imports_of_the_package(path):
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    submodules = {os.path.splitext(f)[0] for f in os.listdir(PACKAGE)
                  if f.endswith(".py") or f.endswith(".so")}
    submodules |= {f.split(".")[0] for f in os.listdir(PACKAGE) if f.endswith(".so")}
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found += [a.name for a in node.names if a.name.split(".")[0] == "upperlim"]
        elif isinstance(node, ast.ImportFrom) and node.level == 1 and node.module is None:
            found += ["from . import " + a.name for a in node.names if a.name not in submodules]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module == "upperlim":
            found.append("from upperlim import ...")
    return found


def test_no_module_of_the_package_imports_the_package_itself():
    assert MODULES, "no modules found beside __init__.py"
    bad = {m: _imports_of_the_package(os.path.join(PACKAGE, m)) for m in MODULES}
    assert {m: b for m, b in bad.items() if b} == {}


def test_the_shared_pieces_are_the_package_s_own_names():
    from upperlim import _args
    assert upperlim.Tables is _args.Tables
    assert upperlim.UpperlimWarning is _args.UpperlimWarning
    assert upperlim.default_table_folder is _args.default_table_folder
