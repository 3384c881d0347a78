"""Pure-Python description of rifle shots for the native trajectory engines."""

from .conditions import Atmo, Coriolis, Wind
from .config import Config
from .drag import DragDataPoint, DragModel, TableG1, TableG7, load_table, make_data_points
from .munition import Ammo, Weapon, temp_modifier_from
from .shot import Shot
from .unit import Angular, Distance, Pressure, Temperature, Unit, Velocity, Weight
from .vector import Vector

__version__ = "0.1.0"

__all__ = [
    "Ammo",
    "Angular",
    "Atmo",
    "Config",
    "Coriolis",
    "Distance",
    "DragDataPoint",
    "DragModel",
    "Pressure",
    "Shot",
    "TableG1",
    "TableG7",
    "Temperature",
    "Unit",
    "Velocity",
    "Vector",
    "Weapon",
    "Weight",
    "Wind",
    "load_table",
    "make_data_points",
    "temp_modifier_from",
]
