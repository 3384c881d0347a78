"""The benchmarks' modules import one way: no module of bench/ imports,
directly or through others, one that imports it back, and the timing
helpers import none of the others."""

import ast
import os

import pytest

from test_engine_rooms import circle

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")


def import_graph(folder=BENCH):
    """{module: modules of the same folder it imports}, imports inside
    functions included (a late import closes a circle all the same)."""
    names = {name[:-3] for name in os.listdir(folder) if name.endswith(".py")}
    graph = {}
    for name in names:
        with open(os.path.join(folder, name + ".py"), encoding="utf-8") as handle:
            tree = ast.parse(handle.read())
        found = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                found.update(alias.name.split(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
                found.add(node.module.split(".")[0])
        graph[name] = {other for other in found if other in names and other != name}
    return graph


def test_the_benchmarks_import_one_way():
    graph = import_graph()
    assert {"run", "limits", "threads", "dask_runner", "lockstep", "timing"} <= set(graph)
    assert circle(graph) is None, " -> ".join(circle(graph))
    assert graph["timing"] == set()
    # Every module that times blocks takes the helpers from timing.
    for user in ("run", "limits", "threads", "dask_runner", "lockstep"):
        assert "timing" in graph[user], user


@pytest.mark.parametrize("files, expected", [
    ({"a.py": "import b\n", "b.py": "def f():\n    from a import g\n"}, ["a", "b", "a"]),
    ({"a.py": "import b\n", "b.py": "import os\n"}, None),
])
def test_the_check_sees_a_late_import_circle(tmp_path, files, expected):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    assert circle(import_graph(str(tmp_path))) == expected
