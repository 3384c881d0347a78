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


# ---- The site as a reader meets it ---------------------------------------------------

class Links:
    """Every internal link (href and src) of the built pages, resolved: a
    page or file that is missing, or a #fragment that no id or name of its
    page carries, is broken. Links that leave the site (a scheme, //host)
    are not followed: CI has no internet."""

    REFERENCE = re.compile(r'<(?:a|link|script|img)\b[^>]*?\b(?:href|src)="([^"]*)"')
    ANCHOR = re.compile(r'\b(?:id|name)="([^"]+)"')

    def __init__(self, root):
        self.root = root
        self.pages = {path: path.read_text(encoding="utf-8") for path in root.rglob("*.html")}
        self.anchors = {}
        self.checked = 0

    def anchors_of(self, path):
        if path not in self.anchors:
            self.anchors[path] = set(self.ANCHOR.findall(self.pages[path]))
        return self.anchors[path]

    def broken(self):
        found = []
        for page, text in self.pages.items():
            for target in map(html.unescape, self.REFERENCE.findall(text)):
                if re.match(r"[a-z][a-z0-9+.-]*:|//", target):
                    continue
                self.checked += 1
                where, _, fragment = target.partition("#")
                where = where.partition("?")[0]
                path = (page.parent / where).resolve() if where else page
                if not path.is_file():
                    found.append((page.name, target, "no such file"))
                elif fragment and path.suffix == ".html" and fragment not in self.anchors_of(path):
                    found.append((page.name, target, "no such anchor"))
        return found


def test_every_internal_link_and_anchor_leads_somewhere(site):
    links = Links(site)
    assert links.broken() == []
    # The pages link to one another, to sections and to their static files.
    assert links.checked > 500, links.checked


def test_link_check_finds_a_broken_link_and_a_broken_anchor(site, tmp_path):
    import shutil

    copy = tmp_path / "site"
    shutil.copytree(site, copy)
    page = copy / "records.html"
    text = page.read_text(encoding="utf-8")
    # One anchor renamed, one page removed.
    assert 'id="trelix-windsock-vector-for-range"' in text
    page.write_text(text.replace('id="trelix-windsock-vector-for-range"', 'id="elsewhere"'),
                    encoding="utf-8")
    (copy / "limits.html").unlink()
    broken = Links(copy).broken()
    assert ("writing-an-engine.html", "records.html#trelix-windsock-vector-for-range",
            "no such anchor") in broken
    assert any(target.startswith("limits.html") and why == "no such file"
               for _, target, why in broken), broken


# Source files a reader reads whole and copies: their lines fit the page
# unwrapped. (Sessions, commands and their output wrap.)
SOURCES = ("cpp", "python", "toml", "cmake")


def code_blocks(site):
    """(page, language, text) of every code block of the built pages."""
    for path in sorted(site.glob("*.html")):
        text = path.read_text(encoding="utf-8")
        for language, block in re.findall(r'<div class="highlight-([\w-]+) notranslate">'
                                          r'<div class="highlight"><pre>(.*?)</pre>', text, re.S):
            yield path.name, language, html.unescape(re.sub(r"<[^>]+>", "", block))
        assert text.count("<pre") == len(re.findall(r'<div class="highlight"><pre', text)), \
            f"{path.name}: a <pre> outside the highlighted blocks the site's CSS wraps"


def test_code_blocks_fit_or_wrap(site):
    """At 1280 px a page's column holds about 90 characters of code. Every
    block wraps what is longer (the site's CSS, on every page), and the
    sources shown (the example engine, its build files, the C API's
    declarations) have no longer line."""
    css = (site / "_static" / "trelix.css").read_text(encoding="utf-8")
    rule = re.search(r"\.highlight pre[^{]*\{([^}]*)\}", css)
    assert rule and "white-space: pre-wrap" in rule.group(1), css
    blocks = list(code_blocks(site))
    assert len(blocks) > 40
    for path in site.glob("*.html"):
        assert '_static/trelix.css' in path.read_text(encoding="utf-8"), path.name
    long = [(page, line) for page, language, text in blocks if language in SOURCES
            for line in text.splitlines() if len(line) > 90]
    assert long == []


def test_header_names_the_project_whole_with_its_version(site):
    import py_orbitalquarry_exts

    for page in ("index.html", "records.html"):
        brand = re.search(r'<span class="sidebar-brand-text">([^<]*)</span>',
                          (site / page).read_text(encoding="utf-8"))
        assert brand and brand.group(1) == f"py_orbitalquarry_exts {py_orbitalquarry_exts.__version__}"


def test_changelog_in_the_contents_once_it_exists(site):
    listed = 'href="changelog.html"' in (site / "index.html").read_text(encoding="utf-8")
    assert listed == os.path.exists(os.path.join(DOCS, "changelog.rst"))


def test_option_help_makes_no_link(site):
    text = (site / "cli.html").read_text(encoding="utf-8")
    assert "tcp://host:8786" in text
    assert not re.search(r'href="(?!https?://(www\.sphinx-doc\.org|github\.com/pradyunsg|'
                         r'pradyunsg\.me))[a-z][a-z0-9+.-]*://', text)


def page_block(page, after, language):
    """The lines of the first ``.. code-block:: LANGUAGE`` after the text
    `after` in a page's source, as a reader copies them."""
    with open(os.path.join(DOCS, page), encoding="utf-8") as handle:
        text = handle.read()
    marker = f".. code-block:: {language}\n\n"
    start = text.index(marker, text.index(after)) + len(marker)
    lines = []
    for line in text[start:].splitlines():
        if line and not line.startswith("   "):
            break
        lines.append(line[3:])
    return "\n".join(lines).strip("\n") + "\n"


def user_env():
    """The reader's shell in this environment: its python and trelix
    first, nothing from the test run's paths."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_LIBRARY_PATH", "LD_PRELOAD")}
    env["PATH"] = os.pathsep.join([os.path.dirname(sys.executable), env.get("PATH", "")])
    return env


FLY_AT = 3000.0  # ft: the script's 1000 yd


def test_flying_example_engine_built_and_run_as_the_page_shows(tmp_path):
    """The example engine compiled and run with the page's commands, in a
    folder laid out as the page says; what it prints is what the page
    shows, and its height and windage at 1000 yd are trelix-engine's on
    the same shot (air at 5000 ft, two winds, Coriolis) within 0.05 in."""
    import shutil

    import py_orbitalquarry as q
    import trelix_engine

    package = os.path.join(REPO, "examples", "engine_package")
    (tmp_path / "tiny_engine").mkdir()
    shutil.copy(os.path.join(package, "engine.cpp"), tmp_path)
    shutil.copy(os.path.join(package, "src", "tiny_engine", "__init__.py"),
                tmp_path / "tiny_engine")
    shutil.copy(os.path.join(DOCS, "examples", "fly_engine.py"), tmp_path)
    commands = page_block("writing-an-engine.rst", "Fly it in place", "sh")
    assert commands.splitlines()[-1] == "python fly_engine.py"
    done = subprocess.run(["bash", "-euc", commands], capture_output=True, text=True,
                          cwd=tmp_path, env=user_env(), timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout == page_block("writing-an-engine.rst", "python fly_engine.py", "text")

    # The script's shot, flown by both engines.
    script = (tmp_path / "fly_engine.py").read_text(encoding="utf-8")
    shot_only = script[:script.index("height, windage, time = fly(")]
    names = {}
    exec(shot_only.replace("from tiny_engine import fly\n", ""), names)
    shot = names["shot"]
    assert shot.winds and shot.latitude is not None and shot.atmo.altitude.get_in(q.Unit.Foot) == 5000
    [row] = trelix_engine.trajectory(shot, q.Config(), [FLY_AT])["rows"]
    height, windage, time = map(float, re.match(
        r"at 1000 yd: (\S+) in high, (\S+) in right, (\S+) s$", done.stdout).groups())
    assert height == pytest.approx(row["position"].y * 12, abs=0.05)
    drift = row["spin_drift"].get_in(q.Unit.Inch)
    assert windage == pytest.approx(row["position"].z * 12 - drift, abs=0.05)
    assert time == pytest.approx(row["time"], abs=1e-3)


def quickstart_commands():
    with open(os.path.join(DOCS, "quickstart.rst"), encoding="utf-8") as handle:
        text = handle.read()
    blocks = re.findall(r"\.\. code-block:: sh\n\n((?:   .*\n|\n)+)", text)
    return [" ".join(line.strip().rstrip("\\").strip() for line in block.splitlines())
            .strip() for block in blocks]


def test_quickstart_commands_run_and_print_the_card_shown(tmp_path):
    import shlex

    commands = quickstart_commands()
    assert len(commands) >= 3 and all(command.startswith("trelix ") for command in commands)
    trelix = os.path.join(os.path.dirname(sys.executable), "trelix")
    outputs = []
    for command in commands:
        done = subprocess.run([trelix, *shlex.split(command)[1:]], capture_output=True,
                              text=True, cwd=tmp_path, timeout=300)
        assert done.returncode == 0 and done.stderr == "", (command, done.stderr)
        outputs.append(done.stdout)
    # The card under the first command is what that command prints.
    shown = page_block("quickstart.rst", "--max-range 600 --click 0.1mrad", "text")
    assert [line.rstrip() for line in outputs[0].splitlines()] == shown.splitlines()
    assert "clicks of 0.1 mrad" in shown and " m/s " in shown
    assert (tmp_path / "card.csv").read_text().startswith("Load,Range (m),Path (cm)")
