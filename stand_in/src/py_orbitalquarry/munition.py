"""Weapon and ammunition."""

from .unit import Distance, Temperature, Unit, Velocity

__all__ = ["Weapon", "Ammo", "temp_modifier_from"]

# Powder sensitivity is quoted as a velocity change per this many degrees Celsius.
SENSITIVITY_SPAN_C = 15.0


class Weapon:
    """Sight height above the bore and barrel twist.

    ``twist`` is inches of barrel per turn; its sign gives the spin direction
    (positive: right-hand). A twist of 0 means no spin information.
    """

    def __init__(self, sight_height=None, twist=None):
        self.sight_height = sight_height if sight_height is not None else Distance(0.0, Unit.Inch)
        self.twist = twist if twist is not None else Distance(0.0, Unit.Inch)

    def __repr__(self):
        return f"Weapon(sight_height={self.sight_height!r}, twist={self.twist!r})"


def temp_modifier_from(velocity_ref, temp_ref, velocity_other, temp_other):
    """Fraction of velocity change per 15 °C from two chronograph readings.

    The first reading is the reference (the muzzle velocity at the powder
    temperature), so that ``Ammo.get_velocity_for_temp`` reproduces the second.
    """
    dt = temp_other._celsius - temp_ref._celsius
    if dt == 0.0:
        raise ValueError("the two readings need different temperatures")
    v0 = velocity_ref._fps
    if v0 == 0.0:
        raise ValueError("the reference velocity must not be zero")
    return (velocity_other._fps - v0) / v0 * SENSITIVITY_SPAN_C / dt


class Ammo:
    """A cartridge: drag model, muzzle velocity and powder temperature sensitivity.

    ``temp_modifier`` is the fraction of velocity change per 15 °C of powder
    temperature (0.0123 means 1.23 % per 15 °C); it is applied only when
    ``use_powder_sensitivity`` is true.
    """

    def __init__(
        self,
        dm,
        mv,
        powder_temp=None,
        temp_modifier=0.0,
        use_powder_sensitivity=False,
    ):
        self.dm = dm
        self.mv = mv
        self.powder_temp = powder_temp if powder_temp is not None else Temperature(15.0, Unit.Celsius)
        self.temp_modifier = float(temp_modifier)
        self.use_powder_sensitivity = bool(use_powder_sensitivity)

    def get_velocity_for_temp(self, temperature):
        """Muzzle velocity at the given powder temperature (linear model)."""
        if not self.use_powder_sensitivity:
            return self.mv
        dt = temperature._celsius - self.powder_temp._celsius
        fps = self.mv._fps * (1.0 + self.temp_modifier * dt / SENSITIVITY_SPAN_C)
        return Velocity(fps, Unit.FPS).convert(self.mv.unit)

    def calc_powder_sens(self, other_velocity, other_temperature):
        """Set ``temp_modifier`` from a second reading and return it."""
        self.temp_modifier = temp_modifier_from(
            self.mv, self.powder_temp, other_velocity, other_temperature
        )
        return self.temp_modifier

    def __repr__(self):
        return (
            f"Ammo(dm={self.dm!r}, mv={self.mv!r}, powder_temp={self.powder_temp!r}, "
            f"temp_modifier={self.temp_modifier!r}, "
            f"use_powder_sensitivity={self.use_powder_sensitivity!r})"
        )
