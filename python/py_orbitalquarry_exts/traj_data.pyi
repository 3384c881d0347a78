# Types of py_orbitalquarry_exts.traj_data. Both record types also export
# read-only buffers of their native points (float64 fields in FIELDS order).
from typing import Final, NamedTuple, final, overload

FIELDS: Final[tuple[str, str, str, str, str, str, str, str]]

class TrajVector(NamedTuple):
    """Position or velocity of a trajectory point (x down range, y up, z cross range)."""
    x: float
    y: float
    z: float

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
