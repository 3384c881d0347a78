# The module has no Python-callable names: its service is the C-level table
# `__pyx_capi__` (function name -> capsule named by the C signature) and the
# imported names its readers use.
from py_orbitalquarry.conditions import Coriolis as Coriolis
from py_orbitalquarry.unit import Angular as Angular, Distance as Distance, Unit as Unit
from py_orbitalquarry.vector import Vector as Vector

__pyx_capi__: dict[str, object]
__test__: dict[str, object]
