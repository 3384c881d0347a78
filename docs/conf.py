# Sphinx configuration of the documentation site (make docs).
#
# Sphinx rather than a Markdown site generator: its directives let the
# reference pages be generated from the shipped headers at build time
# (_ext/trelix_docs.py), its doctest builder runs the examples, and autodoc
# reads Python docstrings, the form C/C++ extension projects document in.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "_ext"))

project = "py_orbitalquarry_exts"
copyright = "2026, the py_orbitalquarry_exts developers"
extensions = ["sphinx.ext.autodoc", "sphinx.ext.doctest", "trelix_docs"]
# The engine's API page (engine.rst) is read from the installed package's
# docstrings and signatures at build time. The docstrings say what each
# argument takes (a py_orbitalquarry value or a plain number); annotations
# would only name types of another package's documentation.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
exclude_patterns = ["_build"]
html_theme = "alabaster"
# A reference that leads nowhere is a fault of the page, not a warning.
nitpicky = True
highlight_language = "none"
# Option names and quoted messages are shown as written ("--zero", not an
# en dash).
smartquotes = False
# Doctest blocks and ">>>" examples run under `sphinx-build -b doctest`
# (tests/test_docs.py); nothing is skipped.
doctest_test_doctest_blocks = "default"
