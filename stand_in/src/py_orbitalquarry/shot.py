"""The description of one shot."""

from .conditions import Atmo, Wind
from .unit import Angular, Unit

__all__ = ["Shot"]


def _angle(value):
    # The zero finder of an engine may hand over plain radians.
    if isinstance(value, Angular):
        return value
    return Angular(value, Unit.Radian)


def _sorted_winds(winds):
    if winds is None:
        return ()
    if isinstance(winds, Wind):
        winds = (winds,)
    return tuple(sorted(winds, key=lambda w: w.until_distance._feet))


class Shot:
    """Weapon, ammunition, surroundings and aiming of one shot.

    ``look_angle`` is the slope of the line of sight; the barrel is set either
    by ``barrel_elevation`` (from the horizontal) or by ``relative_angle``
    (from the line of sight), not both. ``latitude`` and ``azimuth`` (compass
    bearing of fire) enable Coriolis effects; with a latitude but no azimuth
    only flat-fire corrections apply. ``winds`` is kept as a tuple sorted by
    ``until_distance``.
    """

    def __init__(
        self,
        weapon,
        ammo,
        atmo=None,
        winds=None,
        look_angle=None,
        relative_angle=None,
        barrel_elevation=None,
        barrel_azimuth=None,
        cant_angle=None,
        latitude=None,
        azimuth=None,
    ):
        if relative_angle is not None and barrel_elevation is not None:
            raise ValueError("give either relative_angle or barrel_elevation, not both")
        self.weapon = weapon
        self.ammo = ammo
        self.atmo = atmo if atmo is not None else Atmo.icao()
        self.winds = winds
        self.look_angle = _angle(look_angle if look_angle is not None else 0.0)
        if barrel_elevation is not None:
            self.barrel_elevation = barrel_elevation
        else:
            relative = _angle(relative_angle if relative_angle is not None else 0.0)
            self.barrel_elevation = self.look_angle + relative
        self.barrel_azimuth = _angle(barrel_azimuth if barrel_azimuth is not None else 0.0)
        self.cant_angle = _angle(cant_angle if cant_angle is not None else 0.0)
        self.latitude = latitude
        self.azimuth = azimuth

    @property
    def barrel_elevation(self):
        """Barrel elevation from the horizontal (settable)."""
        return self._barrel_elevation

    @barrel_elevation.setter
    def barrel_elevation(self, value):
        self._barrel_elevation = _angle(value)

    @property
    def relative_angle(self):
        """Barrel elevation relative to the line of sight (settable)."""
        return self._barrel_elevation - self.look_angle

    @relative_angle.setter
    def relative_angle(self, value):
        self._barrel_elevation = self.look_angle + _angle(value)

    @property
    def winds(self):
        """Winds as a tuple sorted by ``until_distance`` (empty when calm)."""
        return self._winds

    @winds.setter
    def winds(self, value):
        self._winds = _sorted_winds(value)

    def __repr__(self):
        return (
            f"Shot(weapon={self.weapon!r}, ammo={self.ammo!r}, atmo={self.atmo!r}, "
            f"winds={self.winds!r}, look_angle={self.look_angle!r}, "
            f"barrel_elevation={self.barrel_elevation!r}, barrel_azimuth={self.barrel_azimuth!r}, "
            f"cant_angle={self.cant_angle!r}, latitude={self.latitude!r}, azimuth={self.azimuth!r})"
        )
