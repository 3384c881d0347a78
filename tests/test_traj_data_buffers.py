"""traj_data's buffers as the buffer protocol defines each kind of request
(simple, ND, strided, C, Fortran, any contiguity, writable), sequences that
grow again after a refused request, and reference counts of its types and
returned objects that stay where they are over many calls."""

import ctypes
import sys

import pytest

from py_orbitalquarry_exts import traj_data as td
from _points import point_values


class Py_buffer(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_void_p), ("obj", ctypes.c_void_p),
                ("len", ctypes.c_ssize_t), ("itemsize", ctypes.c_ssize_t),
                ("readonly", ctypes.c_int), ("ndim", ctypes.c_int),
                ("format", ctypes.c_char_p), ("shape", ctypes.POINTER(ctypes.c_ssize_t)),
                ("strides", ctypes.POINTER(ctypes.c_ssize_t)),
                ("suboffsets", ctypes.POINTER(ctypes.c_ssize_t)),
                ("internal", ctypes.c_void_p)]


get_buffer = ctypes.pythonapi.PyObject_GetBuffer
get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(Py_buffer), ctypes.c_int]
get_buffer.restype = ctypes.c_int
release_buffer = ctypes.pythonapi.PyBuffer_Release
release_buffer.argtypes = [ctypes.POINTER(Py_buffer)]
release_buffer.restype = None

# The request flags of the buffer protocol.
SIMPLE, WRITABLE, FORMAT, ND = 0, 0x1, 0x4, 0x8
STRIDES = 0x10 | ND
C_CONTIGUOUS, F_CONTIGUOUS, ANY_CONTIGUOUS = 0x20 | STRIDES, 0x40 | STRIDES, 0x80 | STRIDES
INDIRECT = 0x100 | STRIDES


def request(obj, flags):
    """What a request gets: the view's fields as Python values."""
    view = Py_buffer()
    get_buffer(obj, ctypes.byref(view), flags)
    try:
        dims = (lambda p: None if not p else tuple(p[i] for i in range(view.ndim)))
        return {"len": view.len, "itemsize": view.itemsize, "readonly": view.readonly,
                "ndim": view.ndim, "format": view.format, "shape": dims(view.shape),
                "strides": dims(view.strides), "suboffsets": dims(view.suboffsets),
                "owner": view.obj == id(obj), "data": view.buf}
    finally:
        release_buffer(ctypes.byref(view))


def sequence(rows):
    s = td.NativizedBaseTrajSeq()
    for i in range(rows):
        s.append(*point_values(i))
    return s


# (flags, shape, strides, format) of a 6-point sequence; None: refused.
SEQUENCE_REQUESTS = [
    ("simple", SIMPLE, None, None, None),
    ("nd", ND, (6, 8), None, None),
    ("strided", STRIDES, (6, 8), (64, 8), None),
    ("records", STRIDES | FORMAT, (6, 8), (64, 8), b"d"),
    ("c", C_CONTIGUOUS | FORMAT, (6, 8), (64, 8), b"d"),
    ("any", ANY_CONTIGUOUS, (6, 8), (64, 8), None),
    ("full", INDIRECT | FORMAT, (6, 8), (64, 8), b"d"),
]
REFUSED = [("fortran", F_CONTIGUOUS), ("writable", WRITABLE), ("writable-nd", ND | WRITABLE),
           ("writable-strided", STRIDES | WRITABLE), ("writable-c", C_CONTIGUOUS | WRITABLE)]


@pytest.mark.parametrize("name, flags, shape, strides, fmt", SEQUENCE_REQUESTS,
                         ids=[r[0] for r in SEQUENCE_REQUESTS])
def test_sequence_answers_each_request(name, flags, shape, strides, fmt):
    seq = sequence(6)
    got = request(seq, flags)
    assert got["owner"] and got["readonly"] == 1 and got["len"] == 6 * 8 * 8
    assert got["itemsize"] == 8 and got["suboffsets"] is None
    assert got["format"] == fmt
    if shape is None:  # a simple request: one run of bytes, no shape
        assert got["ndim"] == 1 and got["shape"] is None and got["strides"] is None
    else:
        assert (got["ndim"], got["shape"], got["strides"]) == (2, shape, strides)
    seq.append(*point_values(7))  # the view is released: the sequence grows
    assert len(seq) == 7


@pytest.mark.parametrize("name, flags", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_requests_leave_the_sequence_free_to_grow(name, flags):
    """A Fortran-ordered view of rows stored in C order would show the
    wrong numbers, and a writable one would let the points change under
    the sequence: both are refused with BufferError, and the refusal leaves
    nothing behind that would keep the sequence from growing."""
    seq = sequence(6)
    view = Py_buffer()
    with pytest.raises(BufferError):
        get_buffer(seq, ctypes.byref(view), flags)
    assert view.obj is None  # the protocol: no owner on failure
    for i in range(40):  # beyond the first capacity: the block moves
        seq.append(*point_values(i))
    assert len(seq) == 46


@pytest.mark.parametrize("make", [lambda: sequence(1), lambda: sequence(0), lambda: sequence(3)[1]],
                         ids=["one-row", "empty", "point"])
def test_fortran_order_of_what_is_both_orders(make):
    """One row (or none, or a single point's 8 values) is C- and
    Fortran-contiguous at once: a Fortran request is served."""
    obj = make()
    got = request(obj, F_CONTIGUOUS | FORMAT)
    assert got["format"] == b"d" and got["readonly"] == 1
    with pytest.raises(BufferError):
        request(obj, F_CONTIGUOUS | WRITABLE)


def test_point_answers_as_a_flat_run_of_eight():
    point = sequence(3)[2]
    for flags in (SIMPLE, ND, STRIDES, C_CONTIGUOUS, ANY_CONTIGUOUS):
        got = request(point, flags)
        assert got["len"] == 64 and got["ndim"] == 1
        assert got["shape"] == (None if flags == SIMPLE else (8,))
        assert got["strides"] == ((8,) if flags & STRIDES == STRIDES else None)


def test_reference_counts_stay_over_many_calls():
    """Every sequence, slice, point and vector made and dropped gives back
    what it took of its type; what a call returns is held by its caller
    alone."""
    seq = sequence(6)
    types = (td.NativizedBaseTrajSeq, td.NativizedBaseTrajData, td.TrajVector)
    before = [sys.getrefcount(t) for t in types]
    for _ in range(1000):
        made = [td.NativizedBaseTrajSeq(), seq[1:4], seq[::-1], seq[2], seq[-1].position,
                seq[0].velocity, memoryview(seq)]
        # Held by `made`, its slice, `m` and the argument alone.
        assert [sys.getrefcount(m) for m in made[:6]] == [4] * 6
        made[-1].release()
        del made
    assert [sys.getrefcount(t) for t in types] == before
