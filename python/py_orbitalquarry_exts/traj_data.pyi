# Types of py_orbitalquarry_exts.traj_data. Both record types also export
# read-only buffers of their native points (float64 fields in FIELDS order).
from typing import Final, final, overload

from _typeshed import structseq

FIELDS: Final[tuple[str, str, str, str, str, str, str, str]]

# A struct sequence (like os.stat_result), not a NamedTuple: a read-only
# tuple with named fields, without _replace, _asdict or _make.
@final
class TrajVector(structseq[float], tuple[float, float, float]):
    """Position or velocity of a trajectory point (x down range, y up, z cross range)."""
    __match_args__: Final = ("x", "y", "z")
    @property
    def x(self) -> float: ...
    @property
    def y(self) -> float: ...
    @property
    def z(self) -> float: ...

@final
class NativizedBaseTrajData:
    """One trajectory point: time, position, velocity (ft, ft/s) and Mach."""
    time: float
    px: float
    py: float
    pz: float
    vx: float
    vy: float
    vz: float
    mach: float
    def __init__(self, time: float = ..., px: float = ..., py: float = ..., pz: float = ...,
                 vx: float = ..., vy: float = ..., vz: float = ..., mach: float = ...) -> None: ...
    @property
    def position(self) -> TrajVector: ...
    @property
    def velocity(self) -> TrajVector: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

@final
class NativizedBaseTrajSeq:
    """A growable sequence of trajectory points."""
    def append(self, time: float, px: float, py: float, pz: float,
               vx: float, vy: float, vz: float, mach: float, /) -> None: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: int, /) -> NativizedBaseTrajData: ...
    @overload
    def __getitem__(self, index: slice, /) -> NativizedBaseTrajSeq: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...
