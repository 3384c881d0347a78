"""Drag tables and the drag model of a projectile."""

import csv
from dataclasses import dataclass
from importlib import resources

from .unit import Distance, Unit, Weight

__all__ = [
    "DragDataPoint",
    "DragModel",
    "make_data_points",
    "load_table",
    "TableG1",
    "TableG7",
]


@dataclass(frozen=True)
class DragDataPoint:
    """One drag-table point: a Mach number and its drag coefficient."""

    Mach: float
    CD: float

    def __post_init__(self):
        object.__setattr__(self, "Mach", float(self.Mach))
        object.__setattr__(self, "CD", float(self.CD))


def make_data_points(table):
    """Turn a table into a fresh list of DragDataPoint.

    Items may be DragDataPoint, mappings with ``Mach``/``CD`` (or ``mach``/``cd``)
    keys, or ``(mach, cd)`` pairs.
    """
    points = []
    for item in table:
        if isinstance(item, DragDataPoint):
            points.append(item)
        elif isinstance(item, dict):
            mach = item["Mach"] if "Mach" in item else item["mach"]
            cd = item["CD"] if "CD" in item else item["cd"]
            points.append(DragDataPoint(mach, cd))
        else:
            mach, cd = item
            points.append(DragDataPoint(mach, cd))
    return points


def load_table(name):
    """Read a standard table shipped with the package (``"g1"`` or ``"g7"``) as a fresh list."""
    source = resources.files(__package__).joinpath("data", f"{name.lower()}.csv")
    with source.open("r", encoding="ascii", newline="") as handle:
        rows = csv.DictReader(handle)
        return [DragDataPoint(row["mach"], row["cd"]) for row in rows]


TableG1 = load_table("g1")
TableG7 = load_table("g7")


def _as(cls, value, unit):
    # Plain numbers are taken in the core unit of the quantity.
    return value if isinstance(value, cls) else cls(value, unit)


class DragModel:
    """Ballistic coefficient, drag table and projectile dimensions.

    ``weight`` (grains if a number), ``diameter`` and ``length`` (inches if a
    number) feed the gyroscopic stability estimate; zero means unknown.
    """

    def __init__(self, bc, drag_table, weight=0.0, diameter=0.0, length=0.0):
        bc = float(bc)
        if not bc > 0.0:
            raise ValueError(f"ballistic coefficient must be positive, got {bc}")
        points = make_data_points(drag_table)
        if len(points) < 2:
            raise ValueError("a drag table needs at least 2 points")
        for left, right in zip(points, points[1:]):
            if not right.Mach > left.Mach:
                raise ValueError(
                    f"drag table Mach numbers must increase strictly ({left.Mach} then {right.Mach})"
                )
        self.BC = bc
        self.drag_table = points
        self.weight = _as(Weight, weight, Unit.Grain)
        self.diameter = _as(Distance, diameter, Unit.Inch)
        self.length = _as(Distance, length, Unit.Inch)

    def __repr__(self):
        return (
            f"DragModel(BC={self.BC!r}, points={len(self.drag_table)}, "
            f"weight={self.weight}, diameter={self.diameter}, length={self.length})"
        )
