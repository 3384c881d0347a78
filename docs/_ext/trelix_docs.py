"""Reference pages generated from the shipped headers, so that they cannot
drift from the code:

- ``.. trelix-capi::`` the twelve C functions from bind/capi.h's table
  (TRELIX_CAPI_FUNCTIONS) and their traceback lines from
  bind/traceback_lines.h;
- ``.. trelix-record:: NAME`` the members of a record with the comment that
  gives each one's unit and meaning, and its member functions with the
  comment above each;
- ``.. trelix-function:: HEADER NAME`` a function of a shipped header with
  the comment above it;
- ``.. trelix-cli:: MODULE:FUNCTION`` a command's reference from its
  argparse parser (FUNCTION returns it) and its module's docstring (summary,
  prose, the indented example lines), in a section of the page (its
  headings are ``~`` and ``^``);

and a check that the API page documents every name of trelix_engine.__all__
and trelix_engine.cluster.__all__ and every function of trelix_engine._native (autodoc skips a name without a
docstring without a word).

Anything the parser does not recognise stops the build (an ExtensionError),
never leaves a gap in the page.
"""

import argparse
import importlib
import inspect
import os
import re

from docutils import nodes
from docutils.parsers.rst import Directive, directives
from docutils.statemachine import StringList
from sphinx.errors import ExtensionError
from sphinx.util import logging
from sphinx.util.nodes import nested_parse_with_titles

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HEADERS = {
    "capi.h": os.path.join(REPO, "bind", "capi.h"),
    "base_types.h": os.path.join(REPO, "src", "base_types.h"),
    "traj_data.h": os.path.join(REPO, "traj_data", "traj_data.h"),
    "unwind.h": os.path.join(REPO, "src", "unwind.h"),
}
logger = logging.getLogger(__name__)
TRACEBACK_LINES = os.path.join(REPO, "bind", "traceback_lines.h")
TRACEBACK_FILE = "py_orbitalquarry_exts/bind"
QUALIFIER = "py_orbitalquarry_exts.bind."


def read(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def macro_body(text, name):
    """The body of a multi-line #define, continuations joined."""
    match = re.search(r"#define " + re.escape(name) + r"\(\w+\)\s*\\\n((?:.*\\\n)*.*\n)", text)
    if not match:
        raise ExtensionError(f"macro {name} not found")
    return match.group(1).replace("\\\n", "\n")


def split_arguments(text):
    """Top-level comma-separated arguments of one X(...) entry."""
    parts, depth, current, quoted = [], 0, "", False
    for char in text:
        if char == '"':
            quoted = not quoted
        elif not quoted and char == "(":
            depth += 1
        elif not quoted and char == ")":
            depth -= 1
        if char == "," and depth == 0 and not quoted:
            parts.append(current.strip())
            current = ""
        else:
            current += char
    parts.append(current.strip())
    return parts


def capi_functions():
    """[(name, result, parameters, signature string)] in table order."""
    body = macro_body(read(HEADERS["capi.h"]), "TRELIX_CAPI_FUNCTIONS")
    entries, rest = [], body
    while True:
        start = rest.find("X(")
        if start < 0:
            break
        depth, i = 0, start + 1
        while True:
            if rest[i] == "(":
                depth += 1
            elif rest[i] == ")":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        name, _type, result, params, signature = split_arguments(rest[start + 2:i])
        strings = re.findall(r'"((?:[^"\\]|\\.)*)"', signature)
        entries.append((name, " ".join(result.split()), " ".join(params.split()), "".join(strings)))
        rest = rest[i + 1:]
    if len(entries) != 12:
        raise ExtensionError(f"expected the twelve functions of the table, found {len(entries)}")
    return entries


def traceback_lines():
    """[(step name, line)] in header order."""
    body = macro_body(read(TRACEBACK_LINES), "TRELIX_TRACEBACK_LINES")
    return [(name, int(line)) for name, line in re.findall(r"X\((\w+),\s*(\d+)\)", body)]


# Traceback steps by function: the prefix of each step's name.
STEP_PREFIXES = [
    ("config", "TRELIX_Config_from_pyobject"),
    ("atmosphere", "TRELIX_Atmosphere_from_pyobject"),
    ("mach_list", "TRELIX_MachList_from_pylist"),
    ("curve", "TRELIX_Curve_from_pylist"),
    ("coriolis", "TRELIX_Coriolis_from_pyobject"),
    ("wind", "TRELIX_WindSock_from_pytuple"),
    ("shot", "TRELIX_ShotProps_from_pyobject"),
    ("feet", "feet_from_c"),
    ("rad", "rad_from_c"),
    ("vector", "v3d_to_vector"),
    ("attribute_to_key", "_attribute_to_key"),
    ("key_to_attribute", "_key_to_attribute"),
]

FAILURE_VALUES = {
    "PyObject*": "``nullptr``",
    "TRELIX_BaseTrajData_InterpKey": "key 0 (``TRELIX_BaseTrajData_InterpKey::TIME``)",
    "TRELIX_ShotProps": "the empty record ``TRELIX_ShotProps()`` (all numbers 0, no curve, "
                        "no winds)",
    "TRELIX_Coriolis": "the all-zero record (no Coriolis effect)",
    "TRELIX_Curve": "an empty curve",
    "TRELIX_MachList": "an empty list",
    "TRELIX_WindSock": "an empty schedule (``TRELIX_WindSock()``)",
    "TRELIX_Config": "the all-zero record",
    "TRELIX_Atmosphere": "the all-zero record",
}


def function_steps():
    steps = {name: [] for name, *_ in capi_functions()}
    for step, line in traceback_lines():
        if step.startswith("load"):
            continue
        owner = next((f for prefix, f in STEP_PREFIXES if step.startswith(prefix)), None)
        if owner not in steps:
            raise ExtensionError(f"traceback step {step} belongs to no function of the table")
        steps[owner].append((step, line))
    for name, found in steps.items():
        if not found:
            raise ExtensionError(f"{name} has no traceback line")
    return steps


def step_text(step):
    if step.endswith("_entry"):
        return f"``{step}``: called from another interpreter than the one that loaded the module"
    return f"``{step}``"


def declaration_lines(result, name, params):
    """A C declaration as code lines of the page, one parameter a line when
    the whole is longer than the page's column."""
    whole = f"{result} {name}{params};"
    if len(whole) <= 88:
        return ["   " + whole]
    inner = [part.strip() for part in params.strip()[1:-1].split(",")]
    return (["   " + f"{result} {name}("] + [f"       {part}," for part in inner[:-1]]
            + [f"       {inner[-1]});"])


class CApiDirective(Directive):
    def run(self):
        steps = function_steps()
        lines = []
        for name, result, params, signature in capi_functions():
            if result not in FAILURE_VALUES:
                raise ExtensionError(f"no failure value known for result type {result}")
            lines += [
                name, "-" * len(name), "",
                ".. code-block:: cpp", "", *declaration_lines(result, name, params), "",
                f"- key in ``__pyx_capi__``: ``{name}``",
                f"- capsule name: ``{signature}``",
                f"- on failure: returns {FAILURE_VALUES[result]}, with the exception set",
                f"- traceback entry: file ``{TRACEBACK_FILE}``, function ``{QUALIFIER}{name}``, "
                f"at the line of the failing step:", "",
                ".. list-table::", "   :header-rows: 1", "   :widths: 10 90", "",
                "   * - line", "     - step (its name in ``traceback_lines.h``)",
            ]
            for step, line in steps[name]:
                lines += [f"   * - {line}", f"     - {step_text(step)}"]
            lines.append("")
        return parse(self, lines)


def record_body(record):
    """(header, body) of `struct record { ... };` in a shipped header."""
    for header, path in HEADERS.items():
        match = re.search(r"struct " + re.escape(record) + r" \{\n(.*?)\n\};", read(path), re.S)
        if match:
            return header, match.group(1)
    raise ExtensionError(f"record {record} not found in the shipped headers")


def record_members(record):
    """[(type, member, comment)] of a record in a shipped header. Every
    member must carry its comment."""
    header, body = record_body(record)
    members = []
    for line in body.splitlines():
        found = re.match(r"\s{4}([\w:<>]+(?:\s*\*)?)\s+(\w+)(?:\s*=\s*[^;]*)?;\s*(?://\s*(.*))?$",
                         line)
        if not found or "(" in line.split("//")[0]:
            continue
        kind, member, comment = found.groups()
        if not comment:
            raise ExtensionError(f"{record}::{member} has no comment giving its unit and meaning")
        members.append((kind, member, comment))
    if not members:
        raise ExtensionError(f"no members found in {record}")
    return header, members


def declarations(body, indent):
    """[(declaration, comment)] of the functions declared in `body` at
    `indent`: each declaration joined onto one line, with the block of //
    comment lines just above it."""
    found, comment, lines = [], [], body.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(indent + "//"):
            comment.append(line.strip()[2:].strip())
            i += 1
            continue
        if (line.startswith(indent) and not line.startswith(indent + " ")
                and "(" in line.split("//")[0]):
            text = line.split("//")[0].strip()
            while not re.search(r"[;}]\s*$", text) and i + 1 < len(lines):
                i += 1
                text += " " + lines[i].split("//")[0].strip()
            text = re.sub(r"\s*\{.*\}\s*$", ";", text)  # an inline body: the declaration
            found.append((" ".join(text.split()), " ".join(comment)))
        comment = []
        i += 1
    return found


def record_functions(record, body):
    """[(declaration, comment)] of a record's member functions, its
    constructors, destructor and assignments left out. Every one must carry
    its comment."""
    functions = []
    for declaration, comment in declarations(body, "    "):
        name = re.match(r"(?:[\w:<>&*]+\s+)*?(~?[\w]+|operator\W+)\s*\(", declaration)
        if not name or name.group(1).lstrip("~") in (record, "explicit") \
                or name.group(1).startswith("operator"):
            continue
        if re.match(r"(explicit\s+)?" + re.escape(record) + r"\s*\(", declaration):
            continue
        if not comment:
            raise ExtensionError(f"{record}::{name.group(1)} has no comment saying what it does")
        functions.append((declaration, comment))
    return functions


class RecordDirective(Directive):
    required_arguments = 1

    def run(self):
        record = self.arguments[0]
        header, members = record_members(record)
        lines = [f"``{record}`` (``{header}``)", "",
                 ".. list-table::", "   :header-rows: 1", "   :widths: 20 25 55", "",
                 "   * - member", "     - type", "     - unit and meaning"]
        for kind, member, comment in members:
            lines += [f"   * - ``{member}``", f"     - ``{kind}``", f"     - {escape(comment)}"]
        lines.append("")
        functions = record_functions(record, record_body(record)[1])
        if functions:
            lines += [f"Member functions of ``{record}``:", ""]
            for declaration, comment in functions:
                name = re.search(r"(\w+)\s*\(", declaration).group(1)
                lines += [f".. _{record}-{name}:", "", f"``{declaration}``",
                          f"   {comment_text(comment)}", ""]
        return parse(self, lines)


class FunctionDirective(Directive):
    """``.. trelix-function:: HEADER NAME``: a namespace-level function of a
    shipped header with the comment above it."""
    required_arguments = 2

    def run(self):
        header, name = self.arguments
        if header not in HEADERS:
            raise ExtensionError(f"{header} is not a shipped header")
        found = [(declaration, comment)
                 for declaration, comment in declarations(read(HEADERS[header]), "")
                 if re.search(r"\b" + re.escape(name) + r"\s*\(", declaration)]
        if len(found) != 1 or not found[0][1]:
            raise ExtensionError(f"{name} is not declared once, with a comment, in {header}")
        declaration, comment = found[0]
        declaration = re.sub(r"^inline\s+", "", declaration).replace(name + "(",
                                                                     f"trelix::{name}(", 1)
        lines = [f".. _{name}:", "", f"``{declaration}`` (``{header}``)",
                 f"   {comment_text(comment)}", ""]
        return parse(self, lines)


def docstring_blocks(text):
    """The blocks of a plain-text docstring: ("text", paragraph) or
    ("example", [lines]) for a block indented below its paragraphs."""
    blocks = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        lines = block.splitlines()
        if all(line.startswith("    ") for line in lines):
            blocks.append(("example", [line.strip() for line in lines]))
        else:
            blocks.append(("text", " ".join(line.strip() for line in lines)))
    return blocks


def help_text(parser, action):
    """An option's help as argparse prints it (%(default)s and the like)."""
    params = {key: value for key, value in dict(vars(action), prog=parser.prog).items()
              if value is not argparse.SUPPRESS}
    for key, value in list(params.items()):
        if hasattr(value, "__name__"):
            params[key] = value.__name__
    if params.get("choices") is not None:
        params["choices"] = ", ".join(str(choice) for choice in params["choices"])
    return (action.help or "") % params


class CliDirective(Directive):
    required_arguments = 1

    def run(self):
        module_name, _, function = self.arguments[0].partition(":")
        module = importlib.import_module(module_name)
        parser = getattr(module, function)()
        formatter = parser._get_formatter()
        blocks = docstring_blocks(inspect.cleandoc(module.__doc__ or ""))
        if not blocks or blocks[0][0] != "text":
            raise ExtensionError(f"{module_name} has no docstring to introduce the command")
        lines = [prose(blocks[0][1]), "", ".. code-block:: text", ""]
        lines += ["   " + line for line in parser.format_usage().strip().splitlines()]
        lines += ["", prose(parser.description or ""), ""]
        examples = [line for kind, block in blocks if kind == "example" for line in block]
        if not examples:
            raise ExtensionError(f"{module_name}'s docstring shows no example")
        lines += ["Examples", "~~~~~~~~", "", ".. code-block:: sh", ""]
        lines += ["   " + line for line in examples] + [""]
        lines += [prose(block) for kind, block in blocks[1:] if kind == "text"
                  for block in [block, ""]]
        lines += ["Options", "~~~~~~~", ""]
        for group in parser._action_groups:
            actions = [action for action in group._group_actions
                       if action.help is not argparse.SUPPRESS]
            if not actions:
                continue
            # argparse's own groups (the options given to the parser
            # itself) come first, without a heading of their own.
            if group not in (parser._positionals, parser._optionals):
                title = group.title[:1].upper() + group.title[1:]
                lines += [title, "^" * len(title), ""]
            if group.description:
                lines += [prose(group.description), ""]
            lines += [".. list-table::", "   :header-rows: 1", "   :widths: 30 70", "",
                      "   * - option", "     - meaning"]
            for action in actions:
                invocation = formatter._format_action_invocation(action)
                lines += [f"   * - ``{invocation}``",
                          f"     - {prose(' '.join(help_text(parser, action).split()))}"]
            lines.append("")
        return parse(self, lines)


def check_api_page(app, env):
    """Every public name of the engine package has its entry on the API page."""
    documented = env.get_domain("py").objects
    engine = importlib.import_module("trelix_engine")
    native = importlib.import_module("trelix_engine._native")
    names = [f"trelix_engine.{name}" for name in engine.__all__]
    names += [f"trelix_engine._native.{name}" for name in dir(native)
              if not name.startswith("_") and callable(getattr(native, name))]
    cluster = importlib.import_module("trelix_engine.cluster")
    names += [f"trelix_engine.cluster.{name}" for name in cluster.__all__]
    missing = [name for name in names if name not in documented]
    if missing:
        logger.warning("%s not on the API page (a public name needs a docstring)",
                       ", ".join(missing))


def drop_module_docstring(app, what, name, obj, options, lines):
    """The API page introduces each module itself; the modules' docstrings
    (plain-text summaries for help()) are left out."""
    if what == "module" and name.startswith("trelix_engine"):
        lines.clear()


# A URL in the command's texts (a scheduler's tcp://host:8786): docutils
# would make it a link, and one that leads nowhere from the page.
URL = re.compile(r"\b[a-z][a-z0-9+.-]*://[^\s,;)]+")


def prose(text):
    """Help or docstring text as reStructuredText: URLs as literal text (an
    example address, not a link), the rest escaped."""
    parts, at = [], 0
    for found in URL.finditer(text):
        parts += [escape(text[at:found.start()]), f"``{found.group().rstrip('.')}``"]
        parts.append(found.group()[len(found.group().rstrip(".")):])
        at = found.end()
    return "".join(parts) + escape(text[at:])


def comment_text(text):
    """A header comment as reStructuredText: `name` as literal text, the
    rest escaped."""
    parts = re.split(r"`([^`]+)`", text)
    return "".join(f"``{part}``" if i % 2 else escape(part) for i, part in enumerate(parts))


def escape(text):
    return re.sub(r"([*`|_\\])", r"\\\1", text)


def parse(directive, lines):
    node = nodes.section()
    node.document = directive.state.document
    nested_parse_with_titles(directive.state, StringList(lines, source="trelix_docs"), node)
    return node.children


def setup(app):
    directives.register_directive("trelix-capi", CApiDirective)
    directives.register_directive("trelix-record", RecordDirective)
    directives.register_directive("trelix-function", FunctionDirective)
    directives.register_directive("trelix-cli", CliDirective)
    app.connect("env-check-consistency", check_api_page)
    app.connect("autodoc-process-docstring", drop_module_docstring)
    return {"parallel_read_safe": True, "version": "1"}
