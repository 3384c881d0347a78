"""Shooting conditions: atmosphere, wind and the Earth's rotation."""

import math
from dataclasses import dataclass
from typing import Optional

from .unit import Angular, Distance, Pressure, Temperature, Unit, Velocity
from .vector import Vector

__all__ = ["Atmo", "Wind", "Coriolis"]

# Troposphere model shared with the native core.
LAPSE_RATE_C_PER_FOOT = -0.0019812
PRESSURE_EXPONENT = 5.255876
DEGREES_C_TO_K = 273.15
SPEED_OF_SOUND_METRIC = 20.0467  # m/s per sqrt(K)
M_TO_FEET = 3.280839895

# ICAO standard atmosphere at sea level.
STANDARD_TEMPERATURE_C = 15.0
STANDARD_PRESSURE_HPA = 1013.25
STANDARD_DENSITY_KG_M3 = 1.2250
GAS_CONSTANT_DRY_AIR = 287.05287  # J/(kg K), the ICAO value
GAS_CONSTANT_WATER_VAPOR = 461.495  # J/(kg K)


def _standard_at(altitude_ft):
    """ICAO temperature (°C) and pressure (hPa) at an altitude in feet."""
    dt = altitude_ft * LAPSE_RATE_C_PER_FOOT
    t0_k = STANDARD_TEMPERATURE_C + DEGREES_C_TO_K
    pressure = STANDARD_PRESSURE_HPA * (1.0 + dt / t0_k) ** PRESSURE_EXPONENT
    return STANDARD_TEMPERATURE_C + dt, pressure


def _saturation_vapor_pressure_hpa(t_c):
    # Magnus formula over water; good to a few tenths of a percent in the shooting range.
    return 6.1078 * 10.0 ** (7.5 * t_c / (t_c + 237.3))


class Atmo:
    """Air at the shooting site (the base altitude).

    ``pressure`` is the station pressure at ``altitude``; omitted pressure or
    temperature take the ICAO standard value at that altitude. ``humidity`` is
    relative humidity as a fraction 0..1 (values above 1 are read as percent).
    The density follows the ideal gas law for moist air: dry air and water
    vapour at their partial pressures (humidity 0 gives dry air).
    """

    cLowestTempC = Temperature(-130.0, Unit.Fahrenheit)._celsius  # -90.0

    def __init__(
        self,
        altitude=None,
        pressure=None,
        temperature=None,
        humidity=0.0,
        powder_temp=None,
    ):
        self._altitude = altitude if altitude is not None else Distance(0.0, Unit.Foot)
        std_t, std_p = _standard_at(self._altitude._feet)
        self._temperature = (
            temperature if temperature is not None else Temperature(std_t, Unit.Celsius)
        )
        self._pressure = pressure if pressure is not None else Pressure(std_p, Unit.hPa)
        humidity = float(humidity)
        if humidity > 1.0:
            humidity /= 100.0
        if not 0.0 <= humidity <= 1.0:
            raise ValueError(f"humidity must be within 0..100 %, got {humidity}")
        self._humidity = humidity
        self._powder_temp = powder_temp if powder_temp is not None else self._temperature

        self._t0 = self._temperature._celsius
        self._a0 = self._altitude._feet
        self._p0 = self._pressure._hpa
        self._mach = math.sqrt(self._t0 + DEGREES_C_TO_K) * SPEED_OF_SOUND_METRIC * M_TO_FEET
        self._density_ratio = self._density(self._t0, self._p0, humidity) / STANDARD_DENSITY_KG_M3

    @staticmethod
    def _density(t_c, p_hpa, humidity):
        t_k = t_c + DEGREES_C_TO_K
        vapor_pa = humidity * _saturation_vapor_pressure_hpa(t_c) * 100.0
        dry_pa = p_hpa * 100.0 - vapor_pa
        return dry_pa / (GAS_CONSTANT_DRY_AIR * t_k) + vapor_pa / (GAS_CONSTANT_WATER_VAPOR * t_k)

    @classmethod
    def icao(cls, altitude=None, powder_temp=None):
        """The ICAO standard atmosphere (dry air) at ``altitude``."""
        return cls(altitude=altitude, humidity=0.0, powder_temp=powder_temp)

    @property
    def altitude(self):
        return self._altitude

    @property
    def temperature(self):
        return self._temperature

    @property
    def pressure(self):
        return self._pressure

    @property
    def humidity(self):
        """Relative humidity as a fraction 0..1."""
        return self._humidity

    @property
    def powder_temp(self):
        return self._powder_temp

    @property
    def mach(self):
        """Speed of sound at the base altitude."""
        return Velocity(self._mach, Unit.FPS)

    @property
    def density_ratio(self):
        """Air density at the base altitude over the standard 1.2250 kg/m³."""
        return self._density_ratio

    def density_and_mach_at(self, altitude_ft):
        """(density ratio, speed of sound in ft/s) at another altitude in feet.

        Same troposphere model as the trajectory engines: constant lapse rate,
        barometric pressure law, temperature not below ``cLowestTempC``.
        """
        if abs(altitude_ft - self._a0) < 30.0:
            return self._density_ratio, self._mach
        dt = (altitude_ft - self._a0) * LAPSE_RATE_C_PER_FOOT
        t_k = max(self._t0 + dt, self.cLowestTempC) + DEGREES_C_TO_K
        t0_k = self._t0 + DEGREES_C_TO_K
        pressure_ratio = (1.0 + dt / t0_k) ** PRESSURE_EXPONENT
        density = pressure_ratio * t0_k / t_k * self._density_ratio
        return density, math.sqrt(t_k) * SPEED_OF_SOUND_METRIC * M_TO_FEET

    def __repr__(self):
        return (
            f"Atmo(altitude={self._altitude!r}, pressure={self._pressure!r}, "
            f"temperature={self._temperature!r}, humidity={self._humidity!r}, "
            f"powder_temp={self._powder_temp!r})"
        )


class Wind:
    """A wind that holds from the muzzle (or the previous wind) up to ``until_distance``.

    ``direction_from`` 0 is a tail wind (blowing down range, +x); pi/2 blows
    along +z (cross range).
    """

    MAX_DISTANCE_FEET = 1e8

    def __init__(self, velocity=None, direction_from=None, until_distance=None):
        self.velocity = velocity if velocity is not None else Velocity(0.0, Unit.FPS)
        self.direction_from = (
            direction_from if direction_from is not None else Angular(0.0, Unit.Radian)
        )
        self.until_distance = (
            until_distance
            if until_distance is not None
            else Distance(self.MAX_DISTANCE_FEET, Unit.Foot)
        )

    def vector(self):
        """Wind velocity in ft/s in the shot's local frame."""
        v = self.velocity._fps
        d = self.direction_from._rad
        return Vector(v * math.cos(d), 0.0, v * math.sin(d))

    def __repr__(self):
        return (
            f"Wind(velocity={self.velocity!r}, direction_from={self.direction_from!r}, "
            f"until_distance={self.until_distance!r})"
        )


@dataclass
class Coriolis:
    """Earth-rotation data of one shot.

    ``flat_fire_only`` means the azimuth is unknown: only the latitude-based
    flat-fire corrections apply, and the orientation fields are None.
    Azimuth is the compass bearing of fire, clockwise from north.
    """

    sin_lat: float
    cos_lat: float
    sin_az: Optional[float] = None
    cos_az: Optional[float] = None
    range_east: Optional[float] = None
    range_north: Optional[float] = None
    cross_east: Optional[float] = None
    cross_north: Optional[float] = None
    flat_fire_only: bool = False
    muzzle_velocity_fps: float = 0.0

    @classmethod
    def create(cls, latitude, azimuth, muzzle_velocity_fps):
        """Build the Coriolis data, or None when the latitude is unknown."""
        if latitude is None:
            return None
        lat = latitude._rad
        if abs(lat) > math.pi / 2 + 1e-12:
            raise ValueError(f"latitude must be within ±90°, got {latitude}")
        sin_lat = math.sin(lat)
        cos_lat = math.cos(lat)
        mv = float(muzzle_velocity_fps)
        if azimuth is None:
            return cls(sin_lat, cos_lat, flat_fire_only=True, muzzle_velocity_fps=mv)
        az = azimuth._rad
        sin_az = math.sin(az)
        cos_az = math.cos(az)
        # Down range points along the azimuth; cross range is 90° to its right.
        return cls(
            sin_lat,
            cos_lat,
            sin_az=sin_az,
            cos_az=cos_az,
            range_east=sin_az,
            range_north=cos_az,
            cross_east=cos_az,
            cross_north=-sin_az,
            flat_fire_only=False,
            muzzle_velocity_fps=mv,
        )
