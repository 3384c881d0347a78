"""py_orbitalquarry_exts.traj_data: the sequence protocol, attribute access
and the buffer protocol of the native trajectory types."""

import operator
import struct
import sys

import numpy as np
import pytest

from _points import point_values
from conftest import blocks_left_by
from py_orbitalquarry_exts import traj_data as td

FIELDS = ("time", "px", "py", "pz", "vx", "vy", "vz", "mach")


@pytest.fixture
def seq():
    s = td.NativizedBaseTrajSeq()
    for i in range(6):
        s.append(*point_values(i))
    return s


def values_of(point):
    return tuple(getattr(point, name) for name in FIELDS)


def test_instance_sizes_are_the_records_that_bind_checks():
    # bind compares these sizes at load: a layout change must not slip in
    # with the protocols (header + 8 doubles; header + pointer + two sizes).
    assert td.NativizedBaseTrajData.__basicsize__ == object.__basicsize__ + 8 * 8
    assert td.NativizedBaseTrajSeq.__basicsize__ == object.__basicsize__ + 3 * 8
    assert td.FIELDS == FIELDS


@pytest.mark.parametrize("index", [0, 3, 5, -1, -6])
def test_items_and_negative_indices(seq, index):
    assert values_of(seq[index]) == point_values(index % 6)


@pytest.mark.parametrize("index", [6, -7, sys.maxsize, -sys.maxsize - 1])
def test_index_out_of_range(seq, index):
    with pytest.raises(IndexError, match="^NativizedBaseTrajSeq index out of range$"):
        seq[index]


@pytest.mark.parametrize("key", [slice(1, 4), slice(None, None, -1), slice(-2, None),
                                 slice(0, 6, 2), slice(5, 0, -2), slice(4, 2), slice(-100, 100)])
def test_slices_are_copies_of_those_points(seq, key):
    expected = [point_values(i) for i in range(6)][key]
    part = seq[key]
    assert type(part) is td.NativizedBaseTrajSeq
    assert [values_of(p) for p in part] == expected
    part.append(*point_values(9))  # a copy: the original keeps its length
    assert len(seq) == 6


BIG = sys.maxsize
EXTREME_SLICES = [slice(start, stop, step)
                  for start in (None, 0, 1, 5, -1, BIG, -BIG - 1)
                  for stop in (None, 0, 6, -1, BIG, -BIG - 1)
                  for step in (None, 1, 2, -1, -2, BIG, -BIG, -BIG - 1)]


@pytest.mark.parametrize("key", EXTREME_SLICES, ids=str)
def test_extreme_slices_agree_with_list_slicing(seq, key):
    # The index walk must not step past the last point: with a step near
    # the largest index the step beyond it overflows (the sanitizer build
    # stops on that).
    expected = [point_values(i) for i in range(6)][key]
    assert [values_of(p) for p in seq[key]] == expected


def test_iteration_len_and_bad_keys(seq):
    assert len(seq) == 6
    assert [p.time for p in seq] == [point_values(i)[0] for i in range(6)]
    assert list(reversed(range(len(seq)))) == [int(p.time * 2) for p in reversed(list(seq))]
    with pytest.raises(TypeError, match="indices must be integers or slices, not str"):
        seq["time"]
    with pytest.raises(TypeError):
        seq.append(1.0, 2.0)
    assert len(td.NativizedBaseTrajSeq()) == 0


def test_point_attributes_and_vectors(seq):
    p = seq[2]
    assert p.position == (p.px, p.py, p.pz) and p.velocity == (p.vx, p.vy, p.vz)
    assert (p.position.x, p.position.y, p.position.z) == (p.px, p.py, p.pz)
    assert type(p.position) is td.TrajVector
    # The interpolation keys' attribute names work as attribute paths.
    for name, index in (("time", 0), ("position.x", 1), ("position.z", 3), ("velocity.y", 5),
                        ("mach", 7)):
        assert operator.attrgetter(name)(p) == point_values(2)[index]
    p.time = 42.0
    assert p.time == 42.0 and seq[2].time == 1.0  # items are copies


def test_sequence_buffer_is_the_points_without_a_copy(seq):
    a = np.asarray(seq)
    b = np.asarray(seq)
    assert a.shape == (6, 8) and a.dtype == np.float64
    assert a.tolist() == [list(point_values(i)) for i in range(6)]
    assert np.shares_memory(a, b)
    assert not a.flags.writeable and not a.flags.owndata
    view = memoryview(seq)
    assert (view.shape, view.strides, view.format, view.readonly) == ((6, 8), (64, 8), "d", True)
    assert view.tobytes() == struct.pack("48d", *sum((point_values(i) for i in range(6)), ()))
    del a, b, view
    empty = np.asarray(td.NativizedBaseTrajSeq())
    assert empty.shape == (0, 8)


def test_point_buffer_shows_the_live_point(seq):
    p = seq[1]
    a = np.asarray(p)
    assert a.shape == (8,) and a.tolist() == list(point_values(1))
    p.mach = 0.75  # the array is a view of the point itself
    assert a[7] == 0.75
    assert dict(zip(td.FIELDS, a.tolist()))["px"] == p.px


def test_a_sequence_with_live_views_does_not_grow(seq):
    view = memoryview(seq)
    arr = np.asarray(seq)
    for holder in ("view", "array"):
        with pytest.raises(BufferError, match="^Existing exports of data: NativizedBaseTrajSeq "
                                              "cannot grow$"):
            seq.append(*point_values(7))
        if holder == "view":
            view.release()
    assert len(seq) == 6 and arr[5, 0] == point_values(5)[0]
    del arr
    seq.append(*point_values(7))
    assert len(seq) == 7
    # Many appends after the views: the block moves, nothing still looks at it.
    for i in range(1000):
        seq.append(*point_values(i))
    assert np.asarray(seq)[-1, 0] == point_values(999)[0]


@pytest.mark.parametrize("make", [lambda s: s, lambda s: s[0]], ids=["sequence", "point"])
def test_buffers_are_read_only(seq, make):
    target = make(seq)
    with pytest.raises((BufferError, TypeError)):
        struct.pack_into("d", target, 0, 1.0)
    assert values_of(seq[0]) == point_values(0)


def test_views_and_slices_leave_nothing_behind(seq):
    def churn():
        for _ in range(2000):
            with memoryview(seq) as v:
                v.cast("B")
            np.asarray(seq[0])
            seq[1:5:2]
            try:
                memoryview(seq).release()
                seq[10]
            except IndexError:
                pass

    assert blocks_left_by(churn) < 50
    seq.append(*point_values(1))  # every view was released


# ---- The types an engine gets (traj_data.h's TRELIX_TrajData_import) -----------------


class SameSizeAsSeq:
    # header + three slots: the instance size of the real sequence type
    __slots__ = ("points", "length", "capacity")


class SameSizeAsData:
    __slots__ = FIELDS


def test_engines_get_the_modules_own_types(tm):
    assert tm.traj_data_types() == (td.NativizedBaseTrajData, td.NativizedBaseTrajSeq)


@pytest.mark.parametrize("name, replacement, message", [
    ("NativizedBaseTrajSeq", SameSizeAsSeq,
     r"traj_data\.NativizedBaseTrajSeq is not the module's own type \(found <class "
     r"'test_traj_data\.SameSizeAsSeq'>\)"),
    ("NativizedBaseTrajData", SameSizeAsData,
     r"traj_data\.NativizedBaseTrajData is not the module's own type"),
    ("_types", SameSizeAsSeq, r"traj_data does not publish its types"),
    ("_types", None, r"traj_data does not publish its types"),
], ids=["same-size-sequence", "same-size-point", "not-a-capsule", "no-capsule"])
def test_replaced_types_are_refused(tm, monkeypatch, name, replacement, message):
    assert SameSizeAsSeq.__basicsize__ == td.NativizedBaseTrajSeq.__basicsize__
    assert SameSizeAsData.__basicsize__ == td.NativizedBaseTrajData.__basicsize__
    if replacement is None:
        monkeypatch.delattr(td, name)
    else:
        monkeypatch.setattr(td, name, replacement)
    with pytest.raises(ImportError, match=message):
        tm.traj_data_types()
