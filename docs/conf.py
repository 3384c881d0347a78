# Sphinx configuration of the documentation site (make docs).
#
# Sphinx rather than a Markdown site generator: its directives let the
# reference pages be generated from the shipped headers at build time
# (_ext/trelix_docs.py), its doctest builder runs the examples, and autodoc
# reads Python docstrings, the form C/C++ extension projects document in.
import importlib.metadata
import os
import sys

import py_orbitalquarry_exts

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "_ext"))

project = "py_orbitalquarry_exts"
copyright = "2026, the py_orbitalquarry_exts developers"
# The versions of the installed packages the pages are built from: bind's
# in the header of every page, the engine's where its pages say it.
release = version = py_orbitalquarry_exts.__version__
engine_version = importlib.metadata.version("trelix-engine")
rst_epilog = f"""
.. |bind_version| replace:: {release}
.. |engine_version| replace:: {engine_version}
"""
extensions = ["sphinx.ext.autodoc", "sphinx.ext.doctest", "trelix_docs"]
# The engine's API page (engine.rst) is read from the installed package's
# docstrings and signatures at build time. The docstrings say what each
# argument takes (a py_orbitalquarry value or a plain number); annotations
# would only name types of another package's documentation.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
exclude_patterns = ["_build"]
# A maintained theme that keeps working on narrow screens; the site's own
# CSS (_static/trelix.css) wraps long code lines and keeps the project name
# whole in the sidebar.
html_theme = "furo"
html_title = f"{project} {release}"
html_static_path = ["_static"]
html_css_files = ["trelix.css"]
# The changelog has its place in the landing page's table of contents once
# docs/changelog.rst exists.
HAS_CHANGELOG = os.path.exists(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                            "changelog.rst"))


def add_changelog(app, docname, source):
    if docname == "index" and HAS_CHANGELOG:
        source[0] += "\n.. toctree::\n   :caption: Project\n\n   changelog\n"


def setup(app):
    app.connect("source-read", add_changelog)
# A reference that leads nowhere is a fault of the page, not a warning.
nitpicky = True
highlight_language = "none"
# Option names and quoted messages are shown as written ("--zero", not an
# en dash).
smartquotes = False
# Doctest blocks and ">>>" examples run under `sphinx-build -b doctest`
# (tests/test_docs.py); nothing is skipped.
doctest_test_doctest_blocks = "default"
