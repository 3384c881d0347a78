from typing import final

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

@final
class NativizedBaseTrajSeq:
    """A growable sequence of trajectory points."""
    def append(self, time: float, px: float, py: float, pz: float,
               vx: float, vy: float, vz: float, mach: float, /) -> None: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> NativizedBaseTrajData: ...
