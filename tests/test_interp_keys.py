"""Interpolation keys <-> attribute names, through the C-API table."""

import sys

import pytest

from _traceback import BIND_FILE, LINE, entries as traceback_entries

KEY_NAMES = [
    "time",
    "mach",
    "position.x",
    "position.y",
    "position.z",
    "velocity.x",
    "velocity.y",
    "velocity.z",
]
TO_KEY = "py_orbitalquarry_exts.bind._attribute_to_key"
TO_ATTRIBUTE = "py_orbitalquarry_exts.bind._key_to_attribute"
# The line of a failing comparison with each key name, in key order.
CANDIDATE_LINES = [LINE.attribute_to_key_time, LINE.attribute_to_key_mach,
                   LINE.attribute_to_key_pos_x, LINE.attribute_to_key_pos_y,
                   LINE.attribute_to_key_pos_z, LINE.attribute_to_key_vel_x,
                   LINE.attribute_to_key_vel_y, LINE.attribute_to_key_vel_z]


def assert_last_entry(exc, qualname, line):
    assert traceback_entries(exc)[-1] == (BIND_FILE, qualname, line)


def fresh(text):
    """An exact str equal to `text` but a different object."""
    copy = "".join(list(text))
    assert copy == text and type(copy) is str
    return copy


# ---- key -> name ---------------------------------------------------------------


@pytest.mark.parametrize("key", range(8))
def test_key_to_attribute_returns_the_same_constant(tm, key):
    first = tm.key_to_attribute(key)
    assert type(first) is str
    assert first == KEY_NAMES[key]
    assert tm.key_to_attribute(key) is first


@pytest.mark.parametrize("key", [8, -1, 2**31 - 1, -(2**31)])
def test_key_to_attribute_rejects_unknown_keys(tm, key):
    with pytest.raises(ValueError) as info:
        tm.key_to_attribute(key)
    assert type(info.value) is ValueError
    assert info.value.args == (f"Unknown TRELIX_BaseTrajData_InterpKey value: {key}",)
    assert_last_entry(info.value, TO_ATTRIBUTE, LINE.key_to_attribute_unknown)


# ---- name -> key ---------------------------------------------------------------


@pytest.mark.parametrize("key", range(8))
def test_round_trip_by_identity_and_by_equal_str(tm, key):
    constant = tm.key_to_attribute(key)
    assert tm.attribute_to_key_ex(constant) == (key, None)
    copy = fresh(constant)
    assert copy is not constant
    assert tm.attribute_to_key_ex(copy) == (key, None)


@pytest.mark.parametrize(
    "name",
    [
        "Time",
        "position.x ",
        " mach",
        "",
        "velocity",
        "time\x00",
        "tïme",  # same length, wider kind
        "時間",
        "mach\U0001F680",
    ],
)
def test_unknown_name_fails_with_its_characters_in_the_message(tm, name):
    key, exc = tm.attribute_to_key_ex(name)
    assert key == 0
    assert type(exc) is AttributeError
    assert exc.args == (f"Cannot interpolate on '{name}'",)
    assert_last_entry(exc, TO_KEY, LINE.attribute_to_key_no_match)


def test_none_fails_with_none_in_the_message(tm):
    key, exc = tm.attribute_to_key_ex(None)
    assert key == 0
    assert type(exc) is AttributeError
    assert exc.args == ("Cannot interpolate on 'None'",)
    assert_last_entry(exc, TO_KEY, LINE.attribute_to_key_no_match)


def test_failure_result_is_time_with_the_exception_pending(tm):
    # The plain wrapper only sees the key when nothing is pending.
    assert tm.attribute_to_key("time") == 0
    with pytest.raises(AttributeError):
        tm.attribute_to_key("Time")


# ---- str subclasses --------------------------------------------------------------


class Tracing(str):
    """Records the candidates it is compared with; equal to `match` only."""

    def __new__(cls, text, match=None):
        self = super().__new__(cls, text)
        self.seen = []
        self.match = match
        return self

    def __eq__(self, other):
        self.seen.append(other)
        return other == self.match

    __hash__ = str.__hash__


def test_subclass_eq_decides_and_candidates_go_in_key_order(tm):
    # Its characters say "time", but its own __eq__ only accepts "position.y".
    name = Tracing("time", match="position.y")
    assert tm.attribute_to_key_ex(name) == (3, None)
    assert name.seen == KEY_NAMES[:4]
    assert all(type(seen) is str for seen in name.seen)


def test_subclass_equal_to_everything_is_the_first_key(tm):
    class Always(str):
        __eq__ = lambda self, other: True  # noqa: E731
        __hash__ = str.__hash__

    assert tm.attribute_to_key_ex(Always("velocity.z")) == (0, None)


def test_subclass_matching_nothing_is_reported_by_its_own_characters(tm):
    class Opaque(str):
        __eq__ = lambda self, other: False  # noqa: E731
        __hash__ = str.__hash__

        def __str__(self):
            raise AssertionError("__str__ called")

        def __format__(self, spec):
            raise AssertionError("__format__ called")

        def __repr__(self):
            raise AssertionError("__repr__ called")

    name = Opaque("mach")
    before = sys.getrefcount(name)
    key, exc = tm.attribute_to_key_ex(name)
    assert key == 0
    assert type(exc) is AttributeError
    assert exc.args == ("Cannot interpolate on 'mach'",)
    assert type(exc.args[0]) is str
    assert_last_entry(exc, TO_KEY, LINE.attribute_to_key_no_match)
    assert sys.getrefcount(name) == before


class Boom(Exception):
    pass


class Falsy:
    def __bool__(self):
        raise Boom("truth")


@pytest.mark.parametrize("key", range(8))
@pytest.mark.parametrize("failure", ["eq raises", "truth raises"])
def test_subclass_comparison_failure_reports_the_candidate_line(tm, key, failure):
    target = KEY_NAMES[key]
    error = Boom("eq")

    class Failing(str):
        def __eq__(self, other):
            if other != target:
                return False
            if failure == "eq raises":
                raise error
            return Falsy()

        __hash__ = str.__hash__

    name = Failing("x")
    before = sys.getrefcount(name)
    result, exc = tm.attribute_to_key_ex(name)
    assert result == 0
    assert type(exc) is Boom
    if failure == "eq raises":
        assert exc is error
    else:
        assert exc.args == ("truth",)
    # The module's entry sits above the Python frame that raised.
    entries = traceback_entries(exc)
    assert entries[0] == (BIND_FILE, TO_KEY, CANDIDATE_LINES[key])
    assert [e[0] for e in entries[1:]] == [__file__]
    # The raising frame holds `name` through the traceback; nothing else may.
    exc.__traceback__ = None
    del exc
    assert sys.getrefcount(name) == before


def test_non_str_argument_is_reported_through_its_str(tm):
    key, exc = tm.attribute_to_key_ex(42)
    assert key == 0
    assert type(exc) is AttributeError
    assert exc.args == ("Cannot interpolate on '42'",)
    assert_last_entry(exc, TO_KEY, LINE.attribute_to_key_no_match)
