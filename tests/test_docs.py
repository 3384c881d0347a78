"""The documentation site: it builds with no warning, its examples run, and
its C-API reference says what the running module publishes."""

import ctypes
import html
import os
import re
import subprocess
import sys

import pytest

from _traceback import LINE

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = os.path.join(REPO, "docs")

pytestmark = pytest.mark.skipif(bool(os.environ.get("TRELIX_SANITIZED")),
                                reason="documentation, not run under the sanitizers")


def sphinx(builder, out):
    return subprocess.run([sys.executable, "-m", "sphinx", "-W", "--keep-going", "-E", "-q",
                           "-b", builder, DOCS, str(out)],
                          capture_output=True, text=True, cwd=REPO, timeout=600)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    out = tmp_path_factory.mktemp("html")
    done = sphinx("html", out)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    return out


def page_text(site, name):
    text = re.sub(r"<[^>]+>", " ", (site / name).read_text(encoding="utf-8"))
    return " ".join(html.unescape(text).split())


def test_examples_run(tmp_path):
    done = sphinx("doctest", tmp_path)
    report = (tmp_path / "output.txt").read_text()
    assert done.returncode == 0, report + done.stderr
    tests = re.search(r"^\s*(\d+) tests", report, re.M)
    assert tests and int(tests.group(1)) > 0, report
    assert "0 failures in tests" in report


def capsule_names():
    import py_orbitalquarry_exts.bind as bind

    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    return {key: get_name(capsule).decode() for key, capsule in bind.__pyx_capi__.items()}


def test_capi_reference_matches_the_module(site):
    text = page_text(site, "capi.html")
    names = capsule_names()
    assert len(names) == 12
    # Each function's section, in the module's order, with its capsule name.
    starts = [text.index(f"key in __pyx_capi__ : {key} ") for key in names]
    assert starts == sorted(starts)
    sections = dict(zip(names, (text[a:b] for a, b in zip(starts, starts[1:] + [len(text)]))))
    for key, signature in names.items():
        assert f"capsule name: {signature} " in sections[key]
        assert f"function py_orbitalquarry_exts.bind.{key} " in sections[key]
    # Every traceback line the module adds outside its load, with its step,
    # in the section of exactly one function; the entry lines by name.
    lines = {name: value for name, value in vars(LINE).items()
             if isinstance(value, int) and not name.startswith(("load", "_"))}
    assert len(lines) > 12
    for name, line in lines.items():
        holders = [key for key, section in sections.items() if f" {line} {name} " in section]
        assert len(holders) == 1, (name, line, holders)
    for key, entry in [("TRELIX_ShotProps_from_pyobject", "shot_entry"),
                       ("v3d_to_vector", "vector_entry"),
                       ("_key_to_attribute", "key_to_attribute_entry")]:
        assert f" {getattr(LINE, entry)} {entry} : called from another interpreter" in sections[key]


@pytest.mark.parametrize("record, members", [
    ("TRELIX_ShotProps", ["bc lb/in^2", "twist in per turn", "weight grains",
                          "sight_height ft", "muzzle_velocity ft/s", "engine_param"]),
    ("TRELIX_Atmosphere", ["_t0", "_p0 hectopascals"]),
    ("TRELIX_Wind", ["velocity ft/s", "direction_from radians"]),
])
def test_records_page_gives_units(site, record, members):
    text = page_text(site, "records.html")
    section = text[text.index(f"{record} ( "):]
    for member in members:
        name, _, unit = member.partition(" ")
        assert re.search(re.escape(name) + r" \S+ " + re.escape(unit), section), member


def entry_text(site, page, name):
    """The text of an autodoc entry: its signature line (<dt id=NAME>) and
    the first paragraph of its description."""
    source = (site / page).read_text(encoding="utf-8")
    found = re.search(r'<dt class="sig[^"]*" id="' + re.escape(name) + r'">(.*?)</dt>\s*<dd>'
                      r'\s*(?:<p>(.*?)</p>)?', source, re.S)
    if not found:
        return None, None
    return tuple(" ".join(html.unescape(re.sub(r"<[^>]+>", "", part or "")).split())
                 for part in found.groups())


def test_api_page_documents_every_public_name(site):
    import inspect

    import trelix_engine
    from trelix_engine import _native, cluster

    assert trelix_engine.__all__
    names = [(trelix_engine, name) for name in trelix_engine.__all__]
    names += [(_native, name) for name in dir(_native)
              if not name.startswith("_") and callable(getattr(_native, name))]
    assert len(names) > len(trelix_engine.__all__)
    names += [(cluster, name) for name in cluster.__all__]
    for module, name in names:
        value = getattr(module, name)
        shown, described = entry_text(site, "engine.html", f"{module.__name__}.{name}")
        assert shown, f"{name} is not on the API page"
        assert described, f"{name} has no description on the API page"
        # A type made only by a call of the engine (PreparedShot) has no
        # signature to show.
        made_elsewhere = isinstance(value, type) and not inspect.signature(value).parameters
        if callable(value) and not made_elsewhere:
            # The signature the page shows is the one Python reports (for
            # the native calls: their text signature).
            listed = shown[shown.index("(") + 1:shown.rindex(")")]
            parameters = [part.split("=")[0].strip().lstrip("*") for part in listed.split(",")]
            parameters = [part for part in parameters if part not in ("", "/")]
            assert parameters == list(inspect.signature(value).parameters), (name, shown)


def cli_examples(site):
    """Every command line of the page's code blocks (the guide's and the
    reference's examples)."""
    text = (site / "cli.html").read_text(encoding="utf-8")
    blocks = [html.unescape(re.sub(r"<[^>]+>", "", block))
              for block in re.findall(r"<pre>(.*?)</pre>", text, re.S)]
    return [line.strip() for block in blocks for line in block.splitlines()
            if line.strip().startswith("trelix ") or line.strip() == "trelix"]


def cli_examples_of_the_docstring():
    from trelix_engine import cli

    return [line.strip() for line in cli.__doc__.splitlines() if line.startswith("    trelix")]


def test_cli_page_lists_every_option(site):
    from trelix_engine.cli import make_parser

    text = page_text(site, "cli.html")
    options = [option for action in make_parser()._actions for option in action.option_strings]
    assert len(options) > 20
    for option in options:
        assert re.search(re.escape(option) + r"\b", text), option


def test_cli_examples_run(site, tmp_path):
    import shlex

    examples = cli_examples(site)
    assert len(examples) >= 8, examples
    assert examples[-1] in cli_examples_of_the_docstring()
    trelix = os.path.join(os.path.dirname(sys.executable), "trelix")
    for example in examples:
        argv = shlex.split(example, comments=True)
        if "--dask" in argv:
            # A user's scheduler is out of the tests' reach: the same command
            # on an embedded local cluster, with fewer shots.
            argv[argv.index("--dask") + 1] = "local"
            if "--monte-carlo" in argv:
                at = argv.index("--monte-carlo") + 1
                argv[at] = str(min(int(argv[at]), 50000))
        done = subprocess.run([trelix, *argv[1:]], capture_output=True, text=True, cwd=tmp_path,
                              timeout=300)
        # Standard error may show the progress bar of a long run, no more.
        assert done.returncode == 0, (example, done.stderr)
        assert "Traceback" not in done.stderr and "error" not in done.stderr, done.stderr
        # The table's rows: a range, then its numbers.
        assert re.search(r"^\s*\d+\s+-?\d", done.stdout, re.M), (example, done.stdout)
        for option in ("--csv", "--plot"):
            if option in argv:
                written = tmp_path / argv[argv.index(option) + 1]
                assert written.stat().st_size > 0, example
