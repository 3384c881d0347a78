"""Traceback entries of bind, for the tests.

`BIND_FILE` is the file name that bind's entries carry; `LINE` gives the
line of each failing step by name (the test module exports the names and
numbers of bind's own table, so a test names the step it expects). The
walkers list the entries of an exception's traceback, outermost first.

`LINE` comes from the test module, which imports bind, so it is looked up
on first use: a script that has to import bind itself first (a load
scenario) can still use the walkers and `BIND_FILE`.
"""

BIND_FILE = "py_orbitalquarry_exts/bind"


def __getattr__(name):
    if name == "LINE":
        import _trelix_test

        return _trelix_test.tb_line
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def walk(tb):
    """The traceback objects from `tb` on, outermost first."""
    while tb is not None:
        yield tb
        tb = tb.tb_next


def entries(exc):
    """(file, qualified name, line) of every entry, outermost first; bind's
    entries carry one name as both name and qualified name."""
    out = []
    for tb in walk(exc.__traceback__):
        code = tb.tb_frame.f_code
        assert code.co_name == code.co_qualname or code.co_filename != BIND_FILE
        out.append((code.co_filename, code.co_qualname, tb.tb_lineno))
    return out


def bind_entries(exc):
    """(function name, line) of bind's entries, outermost first; Python
    getters that raised have their own entries below them."""
    return [(name, line) for file, name, line in entries(exc) if file == BIND_FILE]


def last_entry(exc):
    """The innermost entry as (file, qualified name, line)."""
    return entries(exc)[-1]


def newest_entry(exc):
    """The most recently added entry as (file, function name, line).

    For an exception taken straight from a reader this is the reader's own
    entry; entries of Python getters that raised sit below it.
    """
    tb = exc.__traceback__
    return tb.tb_frame.f_code.co_filename, tb.tb_frame.f_code.co_name, tb.tb_lineno
