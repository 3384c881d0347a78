"""The engine's sources call one way: no file includes, directly or through
others, a file of its own room or one that includes it back."""

import os
import re

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "engine", "src")


def room_graph(src=SRC):
    """{room: rooms it includes}, a room being a .h and its .cpp."""
    graph = {}
    names = set(os.listdir(src))
    for name in names:
        room = name.rsplit(".", 1)[0]
        graph.setdefault(room, set())
        with open(os.path.join(src, name), encoding="utf-8") as handle:
            for included in re.findall(r'^#include "([^"]+)"', handle.read(), re.M):
                other = included.rsplit(".", 1)[0]
                if included in names and other != room:
                    graph[room].add(other)
    return graph


def circle(graph):
    """A list of rooms that leads back to its first, or None."""
    done, path = set(), []

    def visit(room):
        if room in path:
            return path[path.index(room):] + [room]
        if room in done:
            return None
        path.append(room)
        for other in sorted(graph[room]):
            found = visit(other)
            if found:
                return found
        path.pop()
        done.add(room)
        return None

    for room in sorted(graph):
        found = visit(room)
        if found:
            return found
    return None


def test_calls_between_the_engine_files_run_one_way():
    graph = room_graph()
    assert {"module", "single", "batch", "monte_carlo", "flight", "integrate"} <= set(graph)
    assert circle(graph) is None, " -> ".join(circle(graph))
    # The module sits on top: no room includes it.
    assert not [room for room, others in graph.items() if "module" in others]


def test_the_check_sees_a_circle(tmp_path):
    for name, text in {"a.h": "", "a.cpp": '#include "a.h"\n#include "b.h"\n', "b.h": "",
                       "b.cpp": '#include "b.h"\n#include "a.h"\n'}.items():
        (tmp_path / name).write_text(text)
    assert circle(room_graph(str(tmp_path))) == ["a", "b", "a"]
