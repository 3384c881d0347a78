import math
import pickle

import pytest

from py_orbitalquarry import (
    Ammo,
    Angular,
    Atmo,
    Config,
    Coriolis,
    Distance,
    DragDataPoint,
    DragModel,
    Pressure,
    Shot,
    TableG1,
    TableG7,
    Temperature,
    Unit,
    Velocity,
    Vector,
    Weapon,
    Weight,
    Wind,
    load_table,
    temp_modifier_from,
)

CLASS_OF = {
    "distance": Distance,
    "angular": Angular,
    "velocity": Velocity,
    "weight": Weight,
    "temperature": Temperature,
    "pressure": Pressure,
}


# --- units -----------------------------------------------------------------


@pytest.mark.parametrize(
    "quantity, raw, expected",
    [
        (Distance(1.0, Unit.Foot), "_inch", 12.0),
        (Distance(1.0, Unit.Yard), "_feet", 3.0),
        (Distance(25.4, Unit.Millimeter), "_inch", 1.0),
        (Distance(0.3048, Unit.Meter), "_feet", 1.0),
        (Distance(2.54, Unit.Centimeter), "_inch", 1.0),
        (Angular(180.0, Unit.Degree), "_rad", math.pi),
        (Angular(60.0, Unit.MOA), "_rad", math.pi / 180.0),
        (Angular(6400.0, Unit.Mil), "_rad", 2.0 * math.pi),
        (Angular(1.0, Unit.MRad), "_rad", 0.001),
        (Velocity(0.3048, Unit.MPS), "_fps", 1.0),
        (Velocity(60.0, Unit.MPH), "_fps", 88.0),
        (Velocity(1.09728, Unit.KMH), "_fps", 1.0),
        (Weight(0.06479891, Unit.Gram), "_grain", 1.0),
        (Weight(1.0, Unit.Pound), "_grain", 7000.0),
        (Temperature(212.0, Unit.Fahrenheit), "_celsius", 100.0),
        (Temperature(-40.0, Unit.Fahrenheit), "_celsius", -40.0),
        (Temperature(0.0, Unit.Kelvin), "_celsius", -273.15),
        (Pressure(1.0, Unit.inHg), "_hpa", 33.863881565591),
        (Pressure(1.0, Unit.mmHg), "_hpa", 1.33322387415),  # conventional mmHg, not the torr
    ],
    ids=repr,
)
def test_raw_accessors_use_exact_factors(quantity, raw, expected):
    value = getattr(quantity, raw)
    assert type(value) is float
    assert value == pytest.approx(expected, rel=1e-14, abs=1e-15)


@pytest.mark.parametrize("unit", list(Unit), ids=lambda u: u.name)
def test_round_trip_through_every_unit_of_the_dimension(unit):
    cls = CLASS_OF[unit.dimension]
    original = cls(123.456, unit)
    for other in Unit:
        if other.dimension != unit.dimension:
            continue
        back = original.convert(other).get_in(unit)
        assert back == pytest.approx(123.456, rel=1e-13)
        assert original.convert(other) == original  # same core value
    assert original.get_in(unit) == 123.456
    assert original.value_in(unit) == 123.456


def test_units_of_another_dimension_are_refused():
    with pytest.raises(TypeError):
        Distance(1.0, Unit.Radian)
    with pytest.raises(TypeError):
        Angular(1.0, Unit.Degree).get_in(Unit.Foot)
    with pytest.raises(TypeError):
        Distance(1.0, "ft")
    with pytest.raises(ValueError):
        Temperature(-300.0, Unit.Celsius)


def test_equality_ordering_arithmetic_and_repr():
    assert Distance(1.0, Unit.Foot) == Distance(12.0, Unit.Inch)
    assert hash(Distance(1.0, Unit.Foot)) == hash(Distance(12.0, Unit.Inch))
    assert Distance(1.0, Unit.Meter) > Distance(3.0, Unit.Foot)
    assert Distance(1.0, Unit.Foot) != Angular(1.0, Unit.Radian)
    total = Distance(1.0, Unit.Foot) + Distance(6.0, Unit.Inch)
    assert total.unit is Unit.Foot and total.value == 1.5
    assert (Angular(2.0, Unit.MOA) * 3).get_in(Unit.MOA) == pytest.approx(6.0)
    assert repr(Distance(3.0, Unit.Foot)) == "Distance(3.0, Unit.Foot)"
    assert eval(repr(Angular(0.01, Unit.Radian))) == Angular(0.01, Unit.Radian)
    with pytest.raises(TypeError):
        Distance(1.0, Unit.Foot) + Angular(1.0, Unit.Radian)


def test_vector_arithmetic():
    a = Vector(1, -2, 0.5)
    b = Vector(3.0, 4.0, 0.0)
    assert (a.x, a.y, a.z) == (1.0, -2.0, 0.5) and type(a.x) is float
    assert a + b == Vector(4.0, 2.0, 0.5)
    assert b - a == Vector(2.0, 6.0, -0.5)
    assert 2 * a == a * 2 == Vector(2.0, -4.0, 1.0)
    assert b.magnitude() == 5.0
    assert repr(a) == "Vector(1.0, -2.0, 0.5)"
    with pytest.raises(AttributeError):
        a.x = 3.0


# --- atmosphere ------------------------------------------------------------


def test_icao_sea_level():
    atmo = Atmo.icao()
    assert (atmo._t0, atmo._a0, atmo._p0) == (15.0, 0.0, 1013.25)
    assert atmo._mach == pytest.approx(1116.45, abs=0.01)
    assert atmo._mach == math.sqrt(288.15) * 20.0467 * 3.280839895
    assert atmo.density_ratio == pytest.approx(1.0, rel=1e-6)
    assert atmo.cLowestTempC == -90.0
    assert atmo.powder_temp == atmo.temperature
    assert all(
        type(v) is float
        for v in (atmo._t0, atmo._a0, atmo._p0, atmo._mach, atmo.density_ratio, atmo.cLowestTempC)
    )


def test_icao_at_altitude_matches_the_troposphere_model():
    sea = Atmo.icao()
    high = Atmo.icao(altitude=Distance(5000.0, Unit.Foot))
    assert high._t0 == pytest.approx(15.0 - 5000.0 * 0.0019812)
    assert high._p0 == pytest.approx(843.07, abs=0.01)
    density, mach = sea.density_and_mach_at(5000.0)
    assert density == pytest.approx(high.density_ratio, rel=1e-12)
    assert mach == pytest.approx(high._mach, rel=1e-12)
    # Within 30 ft of the base altitude the base values are returned.
    assert sea.density_and_mach_at(29.9) == (sea.density_ratio, sea._mach)


def test_humidity_lowers_density_and_accepts_percent():
    dry = Atmo(temperature=Temperature(30.0, Unit.Celsius), pressure=Pressure(1013.25, Unit.hPa))
    humid = Atmo(
        temperature=Temperature(30.0, Unit.Celsius), pressure=Pressure(1013.25, Unit.hPa), humidity=0.8
    )
    percent = Atmo(
        temperature=Temperature(30.0, Unit.Celsius), pressure=Pressure(1013.25, Unit.hPa), humidity=80
    )
    assert humid.density_ratio < dry.density_ratio
    assert dry.density_ratio - humid.density_ratio == pytest.approx(0.011, abs=0.002)
    assert percent.density_ratio == humid.density_ratio
    with pytest.raises(ValueError):
        Atmo(humidity=150)


# --- ammunition -------------------------------------------------------------


@pytest.fixture
def ammo():
    dm = DragModel(0.22, TableG7, weight=Weight(175, Unit.Grain), diameter=Distance(0.308, Unit.Inch),
                   length=Distance(1.24, Unit.Inch))
    return Ammo(dm, Velocity(2800, Unit.FPS), Temperature(15, Unit.Celsius), temp_modifier=0.0123,
                use_powder_sensitivity=True)


@pytest.mark.parametrize(
    "powder, expected_fps",
    [
        (Temperature(15.0, Unit.Celsius), 2800.0),
        (Temperature(30.0, Unit.Celsius), 2800.0 * 1.0123),
        (Temperature(0.0, Unit.Celsius), 2800.0 * (1 - 0.0123)),
        (Temperature(32.0, Unit.Fahrenheit), 2800.0 * (1 - 0.0123)),
        (Temperature(-15.0, Unit.Celsius), 2800.0 * (1 - 2 * 0.0123)),
    ],
)
def test_powder_sensitivity_is_linear_per_15c(ammo, powder, expected_fps):
    v = ammo.get_velocity_for_temp(powder)
    assert isinstance(v, Velocity)
    assert v._fps == pytest.approx(expected_fps, rel=1e-14)


def test_powder_sensitivity_off_and_from_two_readings(ammo):
    ammo.use_powder_sensitivity = False
    assert ammo.get_velocity_for_temp(Temperature(40, Unit.Celsius)) is ammo.mv
    k = temp_modifier_from(Velocity(2800, Unit.FPS), Temperature(15, Unit.Celsius),
                           Velocity(2830, Unit.FPS), Temperature(25, Unit.Celsius))
    assert k == pytest.approx(30 / 2800 * 15 / 10)
    ammo.use_powder_sensitivity = True
    assert ammo.calc_powder_sens(Velocity(2830, Unit.FPS), Temperature(25, Unit.Celsius)) == k
    assert ammo.get_velocity_for_temp(Temperature(25, Unit.Celsius))._fps == pytest.approx(2830.0)
    with pytest.raises(ValueError):
        temp_modifier_from(ammo.mv, ammo.powder_temp, ammo.mv, ammo.powder_temp)


# --- Coriolis --------------------------------------------------------------

ORIENTATION = ("sin_az", "cos_az", "range_east", "range_north", "cross_east", "cross_north")


def test_coriolis_without_latitude_is_none():
    assert Coriolis.create(None, Angular(90.0, Unit.Degree), 2800.0) is None


def test_coriolis_without_azimuth_is_flat_fire_only():
    c = Coriolis.create(Angular(30.0, Unit.Degree), None, 2800.0)
    assert c.flat_fire_only is True
    assert c.sin_lat == pytest.approx(0.5) and c.cos_lat == pytest.approx(math.sqrt(3) / 2)
    assert all(getattr(c, name) is None for name in ORIENTATION)
    assert c.muzzle_velocity_fps == 2800.0 and type(c.muzzle_velocity_fps) is float


@pytest.mark.parametrize(
    "azimuth_deg, range_en, cross_en",
    [
        (0.0, (0.0, 1.0), (1.0, 0.0)),  # north: cross range points east
        (90.0, (1.0, 0.0), (0.0, -1.0)),  # east: cross range points south
        (180.0, (0.0, -1.0), (-1.0, 0.0)),
        (270.0, (-1.0, 0.0), (0.0, 1.0)),
        (30.0, (0.5, math.sqrt(3) / 2), (math.sqrt(3) / 2, -0.5)),
    ],
)
def test_coriolis_full_orientation(azimuth_deg, range_en, cross_en):
    c = Coriolis.create(Angular(45.0, Unit.Degree), Angular(azimuth_deg, Unit.Degree), 2600.0)
    assert c.flat_fire_only is False
    assert c.sin_az == pytest.approx(math.sin(math.radians(azimuth_deg)))
    assert c.cos_az == pytest.approx(math.cos(math.radians(azimuth_deg)))
    assert (c.range_east, c.range_north) == pytest.approx(range_en, abs=1e-15)
    assert (c.cross_east, c.cross_north) == pytest.approx(cross_en, abs=1e-15)
    assert c.range_east == c.sin_az and c.range_north == c.cos_az
    assert c.cross_east == c.cos_az and c.cross_north == -c.sin_az
    assert bool(c)  # the native reader treats a false object as "no Coriolis"


def test_coriolis_rejects_impossible_latitude():
    assert Coriolis.create(Angular(90.0, Unit.Degree), None, 1.0).sin_lat == 1.0
    with pytest.raises(ValueError):
        Coriolis.create(Angular(91.0, Unit.Degree), None, 2800.0)


# --- drag tables -----------------------------------------------------------


@pytest.mark.parametrize("table, count, first", [(TableG1, 79, (0.0, 0.2629)), (TableG7, 84, (0.0, 0.1198))])
def test_standard_tables(table, count, first):
    assert type(table) is list and len(table) == count
    assert all(type(p) is DragDataPoint and type(p.Mach) is float and type(p.CD) is float for p in table)
    assert (table[0].Mach, table[0].CD) == first
    assert all(b.Mach > a.Mach for a, b in zip(table, table[1:]))
    assert load_table("g1") == TableG1 and load_table("g1") is not TableG1


def test_drag_model_keeps_its_own_plain_list():
    dm = DragModel(0.3, tuple(TableG1), weight=168, diameter=0.308, length=1.215)
    assert type(dm.drag_table) is list and dm.drag_table == TableG1
    assert dm.drag_table is not TableG1
    assert type(dm.BC) is float
    assert (dm.weight._grain, dm.diameter._inch, dm.length._inch) == (168.0, 0.308, 1.215)
    pairs = DragModel(0.5, [(0.5, 0.2), {"Mach": 1.5, "CD": 0.4}])
    assert pairs.drag_table == [DragDataPoint(0.5, 0.2), DragDataPoint(1.5, 0.4)]


@pytest.mark.parametrize(
    "bc, table",
    [
        (0.0, [(0.5, 0.2), (1.5, 0.4)]),
        (-0.1, [(0.5, 0.2), (1.5, 0.4)]),
        (0.3, [(0.5, 0.2)]),
        (0.3, [(0.5, 0.2), (0.5, 0.3)]),
        (0.3, [(1.0, 0.2), (0.5, 0.3)]),
    ],
)
def test_drag_model_rejects_bad_input(bc, table):
    with pytest.raises(ValueError):
        DragModel(bc, table)


# --- shot ------------------------------------------------------------------


def test_shot_exposes_every_path_as_plain_numbers(ammo):
    weapon = Weapon(sight_height=Distance(1.5, Unit.Inch), twist=Distance(-10.0, Unit.Inch))
    shot = Shot(
        weapon,
        ammo,
        atmo=Atmo(altitude=Distance(500, Unit.Meter), powder_temp=Temperature(25, Unit.Celsius)),
        winds=[Wind(Velocity(5, Unit.MPH), Angular(90, Unit.Degree), Distance(500, Unit.Yard))],
        look_angle=Angular(5, Unit.Degree),
        relative_angle=Angular(10, Unit.MOA),
        cant_angle=Angular(2, Unit.Degree),
        latitude=Angular(48, Unit.Degree),
        azimuth=Angular(120, Unit.Degree),
    )
    paths = [
        "ammo.dm.BC", "look_angle._rad", "weapon.twist._inch", "ammo.dm.length._inch",
        "ammo.dm.diameter._inch", "ammo.dm.weight._grain", "barrel_elevation._rad",
        "barrel_azimuth._rad", "weapon.sight_height._feet", "cant_angle._rad",
        "atmo.altitude._feet", "atmo._t0", "atmo._a0", "atmo._p0", "atmo._mach",
        "atmo.density_ratio", "atmo.cLowestTempC",
    ]
    for path in paths:
        obj = shot
        for name in path.split("."):
            obj = getattr(obj, name)
        assert type(obj) is float, path
    v = shot.ammo.get_velocity_for_temp(shot.atmo.powder_temp)
    assert v._fps == pytest.approx(2800 * (1 + 0.0123 * 10 / 15))
    wind = shot.winds[0]
    assert [type(x) for x in (wind.velocity._fps, wind.direction_from._rad, wind.until_distance._feet,
                              wind.MAX_DISTANCE_FEET)] == [float] * 4
    assert shot.barrel_elevation._rad == pytest.approx(math.radians(5 + 10 / 60))
    assert type(shot.ammo.dm.drag_table) is list
    coriolis = Coriolis.create(shot.latitude, shot.azimuth, v._fps)
    assert coriolis.flat_fire_only is False


def test_shots_configs_and_row_values_pickle(ammo):
    """Shots go to other processes (a cluster's workers) and rows come back."""
    shot = Shot(Weapon(twist=Distance(-9.0, Unit.Inch)), ammo,
                winds=[Wind(Velocity(5, Unit.MPH), Angular(90, Unit.Degree))],
                latitude=Angular(48, Unit.Degree), azimuth=Angular(120, Unit.Degree))
    copy = pickle.loads(pickle.dumps(shot))
    assert repr(copy) == repr(shot)
    assert copy.ammo.dm.drag_table == shot.ammo.dm.drag_table
    assert copy.atmo.density_ratio == shot.atmo.density_ratio
    assert repr(pickle.loads(pickle.dumps(Config(cStepMultiplier=0.5)))) == repr(
        Config(cStepMultiplier=0.5))
    values = [Vector(1.0, -2.0, 0.5), Distance(3.0, Unit.Yard), Unit.MOA]
    assert pickle.loads(pickle.dumps(values)) == values


def test_shot_winds_are_a_sorted_tuple():
    dm = DragModel(0.3, TableG1)
    ammo = Ammo(dm, Velocity(800, Unit.MPS))
    far = Wind(Velocity(3, Unit.MPS), Angular(0, Unit.Radian), Distance(800, Unit.Meter))
    near = Wind(Velocity(2, Unit.MPS), Angular(0, Unit.Radian), Distance(300, Unit.Meter))
    calm = Shot(Weapon(), ammo)
    assert calm.winds == () and type(calm.winds) is tuple
    windy = Shot(Weapon(), ammo, winds=[far, near])
    assert windy.winds == (near, far) and type(windy.winds) is tuple
    windy.winds = [far]
    assert windy.winds == (far,)
    assert Wind().until_distance._feet == Wind.MAX_DISTANCE_FEET == 1e8
    assert Wind(Velocity(10, Unit.FPS), Angular(90, Unit.Degree)).vector().z == pytest.approx(10.0)


def test_shot_angles_and_defaults():
    shot = Shot(Weapon(), Ammo(DragModel(0.3, TableG1), Velocity(2700, Unit.FPS)),
                look_angle=Angular(2, Unit.Degree))
    assert shot.barrel_elevation == shot.look_angle  # relative angle 0
    assert (shot.atmo._t0, shot.atmo._p0) == (15.0, 1013.25)
    assert shot.latitude is None and shot.azimuth is None
    assert shot.cant_angle._rad == 0.0 and shot.barrel_azimuth._rad == 0.0
    shot.barrel_elevation = Angular(0.01, Unit.Radian)
    assert shot.barrel_elevation._rad == 0.01
    shot.barrel_elevation = 0.02  # plain radians, as an engine's zero finder may set
    assert shot.barrel_elevation == Angular(0.02, Unit.Radian)
    assert shot.relative_angle._rad == pytest.approx(0.02 - math.radians(2))
    with pytest.raises(ValueError):
        Shot(Weapon(), shot.ammo, relative_angle=Angular(1, Unit.MOA), barrel_elevation=Angular(1, Unit.MOA))


def test_config_defaults():
    c = Config()
    assert (c.cStepMultiplier, c.cZeroFindingAccuracy, c.cMinimumVelocity, c.cMaximumDrop,
            c.cMaxIterations, c.cGravityConstant, c.cMinimumAltitude) == (
        1.0, 5e-6, 50.0, -15000.0, 20, -32.17405, -1500.0)
    assert type(c.cMaxIterations) is int
