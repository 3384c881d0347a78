"""The module's error layer: native exception translation, traceback entries
and their code-object cache, and the shared float / integer conversion and
module-global lookup rules."""

import builtins
import json
import os
import warnings

import pytest

from _traceback import BIND_FILE as TB_FILE, LINE, walk


# ---- Native exception translation ---------------------------------------------------

# (thrown native type, Python exception). The message is always what() of the
# thrown object; the thrown int has none.
TRANSLATION = [
    ("bad_alloc", MemoryError),
    ("bad_cast", TypeError),
    ("bad_typeid", TypeError),
    ("domain_error", ValueError),
    ("invalid_argument", ValueError),
    ("ios_failure", OSError),                # a runtime_error too; its own row is earlier
    ("out_of_range", IndexError),
    ("overflow_error", OverflowError),
    ("range_error", ArithmeticError),
    ("underflow_error", ArithmeticError),
    ("runtime_error", RuntimeError),
    # Order consequences: rows match base classes, first match wins.
    ("length_error", RuntimeError),          # a logic_error no row names
    ("logic_error", RuntimeError),
    ("bad_array_new_length", MemoryError),   # a bad_alloc
    ("domain_subclass", ValueError),         # derived from domain_error
    ("plain_exception", RuntimeError),       # any other std::exception
]


@pytest.mark.parametrize("kind, expected", TRANSLATION)
def test_translation_table_row(tm, kind, expected):
    with pytest.raises(BaseException) as info:
        tm.translate_native(kind, False)
    # Exact class: e.g. ArithmeticError itself, not OverflowError.
    assert type(info.value) is expected
    assert str(info.value) == tm.native_what(kind)
    assert tm.native_what(kind)  # every row here has a text of its own


def test_non_standard_exception_is_unknown(tm):
    assert tm.native_what("int") is None
    with pytest.raises(RuntimeError) as info:
        tm.translate_native("int", False)
    assert type(info.value) is RuntimeError
    assert str(info.value) == "Unknown exception"


@pytest.mark.parametrize("kind", [k for k, _ in TRANSLATION] + ["int"])
def test_pending_python_exception_wins(tm, kind):
    with pytest.raises(KeyError) as info:
        tm.translate_native(kind, True)
    assert info.value.args == ("already pending",)


# ---- Traceback entries ------------------------------------------------------------

def _entries(exc):
    return list(walk(exc.__traceback__))


def test_traceback_entry_fields(tm):
    import py_orbitalquarry_exts.bind as bind

    name = "py_orbitalquarry_exts.bind.some_function"
    exc = tm.add_traceback_to(RuntimeError("probe"), name, 90001)
    assert type(exc) is RuntimeError and exc.args == ("probe",)
    (entry,) = _entries(exc)
    code = entry.tb_frame.f_code
    assert code.co_filename == TB_FILE
    assert code.co_name == name
    assert code.co_firstlineno == 90001
    assert entry.tb_lineno == 90001
    assert entry.tb_frame.f_lineno == 90001
    assert entry.tb_frame.f_globals is vars(bind)


def test_traceback_entry_keeps_existing_traceback(tm):
    # The pending exception is set aside while a new code object is made and
    # restored with its traceback; the new entry goes on top of it.
    try:
        raise ValueError("from python")
    except ValueError as caught:
        exc = caught
    before = _entries(exc)
    assert len(before) == 1
    result = tm.add_traceback_to(exc, "py_orbitalquarry_exts.bind.outer", 90011)
    assert result is exc
    after = _entries(result)
    assert after[0].tb_lineno == 90011
    assert after[1] is before[0]


def test_entries_accumulate_in_calling_order(tm):
    # inner failing function first, its caller second: the caller's entry is
    # above (outer), the inner one is where the traceback ends.
    exc = RuntimeError("nested")
    tm.add_traceback_to(exc, "py_orbitalquarry_exts.bind.inner", 90021)
    tm.add_traceback_to(exc, "py_orbitalquarry_exts.bind.outer", 90022)
    names = [e.tb_frame.f_code.co_name for e in _entries(exc)]
    assert names == ["py_orbitalquarry_exts.bind.outer", "py_orbitalquarry_exts.bind.inner"]
    formatted = "".join(__import__("traceback").format_exception(exc))
    assert formatted.index(".outer") < formatted.index(".inner")
    assert f'File "{TB_FILE}", line 90021, in py_orbitalquarry_exts.bind.inner' in formatted


def test_code_object_cache_reuses_by_line(tm):
    # The cache is process-wide: take a line no earlier test has used.
    line = max([l for l, _ in tm.code_cache()[1]] + [90030]) + 1
    first = tm.add_traceback_to(RuntimeError("a"), "py_orbitalquarry_exts.bind.f", line)
    _, before = tm.code_cache()
    second = tm.add_traceback_to(RuntimeError("b"), "py_orbitalquarry_exts.bind.f", line)
    other = tm.add_traceback_to(RuntimeError("c"), "py_orbitalquarry_exts.bind.f", line + 1)
    _, after = tm.code_cache()

    code_a = _entries(first)[0].tb_frame.f_code
    code_b = _entries(second)[0].tb_frame.f_code
    code_c = _entries(other)[0].tb_frame.f_code
    assert code_a is code_b
    assert code_c is not code_a
    cached = dict(after)
    assert cached[line] is code_a
    assert cached[line + 1] is code_c
    # The repeated line added nothing; the new line added one entry.
    assert len(after) == len(before) + 1
    lines = [l for l, _ in after]
    assert lines == sorted(lines)
    assert len(set(lines)) == len(lines)


def test_traceback_entries_release_what_they_hold(tm):
    import sys

    tm.add_traceback_to(RuntimeError(), "py_orbitalquarry_exts.bind.f", 90041)
    code = dict(tm.code_cache()[1])[90041]
    baseline = sys.getrefcount(code)
    for _ in range(200):
        exc = tm.add_traceback_to(RuntimeError(), "py_orbitalquarry_exts.bind.f", 90041)
        del exc
    assert sys.getrefcount(code) == baseline


# A fresh process whose module globals are tampered with before failing
# calls. `Colliding(text, like, answer)` is a str-subclass key with the hash
# of `like`, so every lookup of `like` in the module's dict compares it; its
# __eq__ notes that it ran and answers `answer` (an exception class raises).
TAMPERED = """
import json, sys
sys.path.insert(0, {tests_dir!r})
import _trelix_test as tm
import py_orbitalquarry_exts.bind as bind
from _hostile_objects import standard_shot
from _traceback import BIND_FILE, walk

g = vars(bind)
compared = []

class Colliding(str):
    def __new__(cls, text, like, answer):
        self = super().__new__(cls, text)
        self.like, self.answer = like, answer
        return self

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        compared.append(str(other))
        if isinstance(self.answer, type):
            raise self.answer("compared with " + other)
        return self.answer

def entries(exc):
    # (file, function, line) of the module's entries, (file, function) of others
    out = []
    for tb in walk(exc.__traceback__):
        code = tb.tb_frame.f_code
        if code.co_filename == BIND_FILE:
            out.append(["bind", code.co_name, tb.tb_lineno])
        else:
            out.append([code.co_filename, code.co_name])
    return out

no_table = standard_shot()
no_table.ammo.dm.drag_table = None
{tamper}
out = []
for fname, arg in {calls}:
    view, exc, failure = tm.rel_call(fname, arg, None)
    out.append([failure, type(exc).__name__, str(exc), entries(exc)])
print(json.dumps([out, sorted(set(compared))]))
"""

CONFIG_FAILS = ("TRELIX_Config_from_pyobject", "object()")
CURVE_FAILS_IN_SHOT = ("TRELIX_ShotProps_from_pyobject", "no_table")


def run_tampered(python_subprocess, tamper, calls):
    calls_text = "[" + ", ".join(f"({fname!r}, {arg})" for fname, arg in calls) + "]"
    proc = python_subprocess(TAMPERED.format(
        tests_dir=os.path.dirname(os.path.abspath(__file__)), tamper=tamper, calls=calls_text))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def bind_entry(fname, line):
    return ["bind", "py_orbitalquarry_exts.bind." + fname, line]


@pytest.mark.parametrize("tamper, compared", [
    ("del g['__builtins__']", []),
    # A colliding key found where `__builtins__` was: its __eq__ runs while
    # the entry is built.
    ("del g['__builtins__']; g[Colliding('b', '__builtins__', False)] = 0", ["__builtins__"]),
    ("b = g.pop('__builtins__'); g[Colliding('b', '__builtins__', NotImplemented)] = 0; "
     "g['__builtins__'] = b; compared.clear()", ["__builtins__"]),
], ids=["no __builtins__", "colliding key, no __builtins__", "colliding key first"])
def test_traceback_entry_survives_tampered_globals(python_subprocess, tamper, compared):
    # The reader's own exception reaches the caller with every entry.
    out, seen = run_tampered(python_subprocess, tamper, [CONFIG_FAILS, CURVE_FAILS_IN_SHOT])
    assert out == [
        [True, "AttributeError", "'object' object has no attribute 'cStepMultiplier'",
         [bind_entry("TRELIX_Config_from_pyobject", LINE.config)]],
        [True, "SystemError", out[1][2],
         [bind_entry("TRELIX_ShotProps_from_pyobject", LINE.shot_curve),
          bind_entry("TRELIX_Curve_from_pylist", LINE.curve)]],
    ]
    assert "bad argument" in out[1][2]
    assert seen == compared


def test_traceback_entry_lost_when_the_frame_cannot_be_made(python_subprocess):
    # A colliding key whose comparison raises makes the frame's lookup of
    # `__builtins__` fail: that failure replaces the reader's, no entry.
    out, _ = run_tampered(
        python_subprocess,
        "del g['__builtins__']; g[Colliding('b', '__builtins__', LookupError)] = 0",
        [CONFIG_FAILS])
    assert out == [[True, "LookupError", "compared with __builtins__",
                    [["<string>", "__eq__"]]]]


@pytest.mark.parametrize("name, fname, arg, line", [
    ("Vector", "v3d_to_vector", "(1.0, 2.0, 3.0)", LINE.vector),
    ("Distance", "feet_from_c", "1.0", LINE.feet),
    ("Unit", "feet_from_c", "1.0", LINE.feet),
    ("Angular", "rad_from_c", "1.0", LINE.rad),
    ("Coriolis", "TRELIX_ShotProps_from_pyobject", "standard_shot()", LINE.shot_coriolis),
])
def test_module_global_lookup_keeps_the_lookup_error(python_subprocess, name, fname, arg, line):
    # With the name gone, its lookup compares the colliding key, whose
    # KeyboardInterrupt must reach the caller (not become NameError).
    tamper = f"del g[{name!r}]; g[Colliding('k', {name!r}, KeyboardInterrupt)] = 0"
    out, seen = run_tampered(python_subprocess, tamper, [(fname, arg)])
    assert out == [[True, "KeyboardInterrupt", f"compared with {name}",
                    [bind_entry(fname, line), ["<string>", "__eq__"]]]]
    assert seen == [name]


def test_code_object_cache_growth_and_line_key(python_subprocess):
    # Fresh process: the cache starts empty with room for 64 and grows by
    # 64; lines arrive out of order and must come out sorted. The key is the
    # line alone, so a second name at a cached line reuses the first code.
    proc = python_subprocess(
        """
        import json
        import _trelix_test as tm
        start = tm.code_cache()
        tm.add_traceback_to(RuntimeError(), "first.name", 500)
        after_one = tm.code_cache()[0]
        lines = [(i * 37) % 131 + 1000 for i in range(130)]  # 130 distinct, unordered
        for line in lines:
            tm.add_traceback_to(RuntimeError(), "n%d" % line, line)
        cap, entries = tm.code_cache()
        exc = tm.add_traceback_to(RuntimeError(), "second.name", 500)
        reused = exc.__traceback__.tb_frame.f_code
        print(json.dumps({
            "start": [start[0], len(start[1])],
            "after_one": after_one,
            "cap": cap,
            "lines": [l for l, _ in entries],
            "expected": sorted(set(lines + [500])),
            "reused_name": reused.co_name,
            "reused_same": reused is dict(entries)[500],
            "len_after": len(tm.code_cache()[1]),
        }))
        """
    )
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["start"][1] == 0
    assert out["after_one"] == 64
    assert out["cap"] == 192  # 131 entries need three steps of 64
    assert out["lines"] == out["expected"]
    assert out["reused_name"] == "first.name"
    assert out["reused_same"] is True
    assert out["len_after"] == 131


# ---- Integer conversion -------------------------------------------------------------

class _IntSub(int):
    pass


class _IntReturnsFloat:
    def __int__(self):
        return 2.5


class _IntReturnsSubclass:
    def __int__(self):
        return _IntSub(7)


class _IntRaises:
    def __int__(self):
        raise ZeroDivisionError("from __int__")


class _IndexOnly:
    def __index__(self):
        return 3


class _IntReturnsHuge:
    def __int__(self):
        return 2**40


@pytest.mark.parametrize(
    "value, expected",
    [
        (5, 5),
        (-1, -1),                  # -1 without an exception is a value
        (True, 1),
        (False, 0),
        (_IntSub(-9), -9),
        (2**31 - 1, 2**31 - 1),
        (-(2**31), -(2**31)),
        (0.7, 0),                  # float's __int__ truncates
        (-3.9, -3),
    ],
)
def test_as_int32_values(tm, value, expected):
    assert tm.as_int32(value) == expected


@pytest.mark.parametrize(
    "value, exc_type, message",
    [
        ("12", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (_IndexOnly(), TypeError, "an integer is required"),  # __index__ alone does not count
        (_IntReturnsFloat(), TypeError, "__int__ returned non-int (type float)"),
        (_IntRaises(), ZeroDivisionError, "from __int__"),
        (2**31, OverflowError, None),
        (-(2**31) - 1, OverflowError, None),
        (_IntReturnsHuge(), OverflowError, None),
        (float("inf"), OverflowError, None),
        (float("nan"), ValueError, None),
    ],
)
def test_as_int32_failures(tm, value, exc_type, message):
    with pytest.raises(exc_type) as info:
        tm.as_int32(value)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message


DEPRECATION_TEXT = (
    "__int__ returned non-int (type _IntSub).  The ability to return an instance of a "
    "strict subclass of int is deprecated, and may be removed in a future version of Python."
)


def test_as_int32_subclass_result_warns(tm):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert tm.as_int32(_IntReturnsSubclass()) == 7
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, DEPRECATION_TEXT)
    ]
    assert caught[0].filename == __file__  # stack level 1: the calling frame


_SUBCLASS_RESULT_SCRIPT = """
import _trelix_test as tm
class _IntSub(int):
    pass
class R:
    def __int__(self):
        return _IntSub(7)
try:
    print("value:", tm.as_int32(R()))
except DeprecationWarning as e:
    print("DW:" + str(e))
"""


@pytest.mark.parametrize("warnings_env, expected", [
    (None, "value: 7"),
    ({"PYTHONWARNINGS": "error"}, "DW:" + DEPRECATION_TEXT),  # same as -W error
])
def test_as_int32_subclass_result_under_warning_filters(python_subprocess, warnings_env, expected):
    proc = python_subprocess(_SUBCLASS_RESULT_SCRIPT, env=warnings_env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == expected


# ---- Float conversion ----------------------------------------------------------------

class _FloatLike:
    def __float__(self):
        return -1.0


class _FloatRaises:
    def __float__(self):
        raise ValueError("from __float__")


class _FloatSub(float):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (1.25, 1.25),
        (-1.0, -1.0),            # -1.0 without an exception is a value
        (3, 3.0),
        (True, 1.0),
        (_FloatSub(2.5), 2.5),
        (_FloatLike(), -1.0),
        (_IndexOnly(), 3.0),     # the host's conversion accepts __index__
    ],
)
def test_as_double_values(tm, value, expected):
    result = tm.as_double(value)
    assert type(result) is float and result == expected


@pytest.mark.parametrize(
    "value, exc_type",
    [("1.5", TypeError), (None, TypeError), (_FloatRaises(), ValueError), (2**2000, OverflowError)],
)
def test_as_double_failures(tm, value, exc_type):
    with pytest.raises(exc_type):
        tm.as_double(value)


# ---- Module-global lookup -------------------------------------------------------------

@pytest.fixture
def bind_module(tm):
    import py_orbitalquarry_exts.bind as bind

    saved = dict(vars(bind))
    yield bind
    for key in list(vars(bind)):
        if key not in saved:
            delattr(bind, key)
    for key, value in saved.items():
        setattr(bind, key, value)


def test_lookup_reads_module_dict_at_each_use(tm, bind_module):
    from py_orbitalquarry.vector import Vector

    assert tm.lookup_module_global("Vector") is Vector
    marker = object()
    bind_module.Vector = marker
    assert tm.lookup_module_global("Vector") is marker


def test_lookup_falls_back_to_builtins(tm, bind_module):
    assert tm.lookup_module_global("len") is len
    del bind_module.Vector
    marker = object()
    builtins.Vector = marker
    try:
        assert tm.lookup_module_global("Vector") is marker
    finally:
        del builtins.Vector


def test_lookup_missing_name(tm, bind_module):
    del bind_module.Vector
    with pytest.raises(NameError) as info:
        tm.lookup_module_global("Vector")
    assert type(info.value) is NameError
    assert str(info.value) == "name 'Vector' is not defined"


@pytest.mark.parametrize("raised, expected", [(AttributeError, NameError), (LookupError, LookupError)])
def test_lookup_builtins_error_other_than_attribute_error_stays(tm, bind_module, raised, expected):
    # A module-level __getattr__ on builtins is consulted for missing names.
    def getattr_hook(name):
        raise raised("hook " + name)

    builtins.__getattr__ = getattr_hook
    try:
        with pytest.raises(expected) as info:
            tm.lookup_module_global("NoSuchGlobalName")
    finally:
        del builtins.__getattr__
    assert type(info.value) is expected
    if expected is LookupError:
        assert str(info.value) == "hook NoSuchGlobalName"
    else:
        assert str(info.value) == "name 'NoSuchGlobalName' is not defined"


# ---- Raising a built exception ----------------------------------------------------------

class _NoInstance(Exception):
    def __init__(self, message):
        raise LookupError("cannot build: " + message)


def test_raise_built_sets_the_instance(tm):
    with pytest.raises(ValueError) as info:
        tm.raise_built(ValueError, "built text")
    assert type(info.value) is ValueError and info.value.args == ("built text",)


def test_raise_built_uses_the_instance_class(tm):
    # A factory that returns an instance of another class: the pending type
    # is the instance's own class.
    with pytest.raises(KeyError) as info:
        tm.raise_built(lambda message: KeyError(message), "key text")
    assert type(info.value) is KeyError and info.value.args == ("key text",)


def test_raise_built_failure_to_build_is_the_exception(tm):
    with pytest.raises(LookupError) as info:
        tm.raise_built(_NoInstance, "x")
    assert type(info.value) is LookupError and str(info.value) == "cannot build: x"
