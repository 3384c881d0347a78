"""TRELIX_ShotProps_from_pyobject through the C-API table."""

import math
import sys

import pytest

import py_orbitalquarry_exts.bind as bind
from _reader_recording import (
    EMPTY_SHOT, EMPTY_WIND_SOCK, ZERO_CORIOLIS, Call, Getter, Injected, Node, Tracker,
)
from _reference import stability_coefficient as stability
from _traceback import BIND_FILE, LINE, bind_entries, newest_entry

SHOT = "py_orbitalquarry_exts.bind.TRELIX_ShotProps_from_pyobject"
CURVE = "py_orbitalquarry_exts.bind.TRELIX_Curve_from_pylist"
MACH = "py_orbitalquarry_exts.bind.TRELIX_MachList_from_pylist"
ATMO = "py_orbitalquarry_exts.bind.TRELIX_Atmosphere_from_pyobject"
CORIOLIS = "py_orbitalquarry_exts.bind.TRELIX_Coriolis_from_pyobject"
WIND = "py_orbitalquarry_exts.bind.TRELIX_WindSock_from_pytuple"


# ---- A recording shot: every read and call lands in the tracker's log --------

POINTS = [(0.5, 0.2), (1.0, 0.35), (1.5, 0.3)]
ATMO_FIELDS = dict(_t0=5.0, _a0=1500.0, _p0=990.0, _mach=1097.0, density_ratio=1.02,
                   cLowestTempC=-90.0)
CORIOLIS_FIELDS = dict(sin_lat=0.5, cos_lat=0.866, sin_az=0.25, cos_az=-0.75,
                       range_east=0.125, range_north=-0.375, cross_east=0.625,
                       cross_north=-0.875, flat_fire_only=0, muzzle_velocity_fps=2750.0)
CORIOLIS_OPTIONAL = ("sin_az", "cos_az", "range_east", "range_north", "cross_east",
                     "cross_north")


def wind_spec(tag, velocity, direction, until):
    return Node(tag, velocity=Node("velocity", _fps=velocity),
                direction_from=Node("direction_from", _rad=direction),
                until_distance=Node("until_distance", _feet=until), MAX_DISTANCE_FEET=1e8)


class Recording:
    """A recording shot, its static parts and the Coriolis class stand-in."""

    def __init__(self, tracker, **overrides):
        self.tracker = tracker
        self.drag_table = [tracker.make(Node(f"p{i}", Mach=m, CD=cd))
                           for i, (m, cd) in enumerate(POINTS)]
        self.winds = (tracker.make(wind_spec("w0", 10.0, 0.5, 300.0)),
                      tracker.make(wind_spec("w1", 4.0, -1.0, 900.0)))
        dm = dict(drag_table=self.drag_table, BC=0.31, length=Node("length", _inch=1.2),
                  diameter=Node("diameter", _inch=0.308),
                  weight=Node("weight", _grain=175.0))
        dm.update(overrides.pop("dm", {}))
        attrs = dict(
            ammo=Node("ammo", dm=Node("dm", **dm), get_velocity_for_temp=Call(
                "get_velocity_for_temp", Node("velocity", _fps=2750.0))),
            atmo=Node("atmo", powder_temp=Node("powder_temp"),
                      altitude=Node("altitude", _feet=1500.0), **ATMO_FIELDS),
            weapon=Node("weapon", twist=Node("twist", _inch=10.0),
                        sight_height=Node("sight_height", _feet=0.25)),
            latitude=Node("latitude"), azimuth=Node("azimuth"),
            look_angle=Node("look_angle", _rad=0.01),
            barrel_elevation=Node("barrel_elevation", _rad=0.02),
            barrel_azimuth=Node("barrel_azimuth", _rad=-0.003),
            cant_angle=Node("cant_angle", _rad=0.05),
            winds=self.winds)
        attrs.update(overrides)
        self.coriolis_cls = tracker.make(Node("Coriolis", create=Call(
            "create", Node("cor", **CORIOLIS_FIELDS))))
        self.shot = tracker.make(Node("shot", **attrs))
        self.statics = [self.shot, self.drag_table, self.winds, self.coriolis_cls,
                        *self.drag_table, *self.winds]

    def refcounts(self):
        return [sys.getrefcount(obj) for obj in self.statics]

    def alive(self):
        return {id(obj) for obj in self.tracker.alive()}

    def static_ids(self):
        return {id(obj) for obj in self.statics if not isinstance(obj, (list, tuple))}


def expected_log():
    """(entry, shot reader line, inner reader entry or None) for a full read."""
    log = []

    def add(line, *entries, inner=None):
        log.extend((entry, line, inner) for entry in entries)

    add(LINE.shot_velocity, "shot.ammo", "shot.atmo", "atmo.powder_temp", "ammo.get_velocity_for_temp",
        "call get_velocity_for_temp")
    add(LINE.shot_fps, "velocity._fps")
    add(LINE.shot_coriolis, "Coriolis.create")
    add(LINE.shot_latitude, "shot.latitude")
    add(LINE.shot_azimuth, "shot.azimuth")
    add(LINE.shot_coriolis, "call create")
    add(LINE.shot_drag_table, "shot.ammo", "ammo.dm", "dm.drag_table")
    add(LINE.shot_bc, "shot.ammo", "ammo.dm", "dm.BC")
    add(LINE.shot_look_angle, "shot.look_angle", "look_angle._rad")
    add(LINE.shot_twist, "shot.weapon", "weapon.twist", "twist._inch")
    add(LINE.shot_length, "shot.ammo", "ammo.dm", "dm.length", "length._inch")
    add(LINE.shot_diameter, "shot.ammo", "ammo.dm", "dm.diameter", "diameter._inch")
    add(LINE.shot_weight, "shot.ammo", "ammo.dm", "dm.weight", "weight._grain")
    add(LINE.shot_barrel_elevation, "shot.barrel_elevation", "barrel_elevation._rad")
    add(LINE.shot_barrel_azimuth, "shot.barrel_azimuth", "barrel_azimuth._rad")
    add(LINE.shot_sight_height, "shot.weapon", "weapon.sight_height", "sight_height._feet")
    add(LINE.shot_cant_cosine, "shot.cant_angle", "cant_angle._rad")
    add(LINE.shot_cant_sine, "shot.cant_angle", "cant_angle._rad")
    add(LINE.shot_altitude, "shot.atmo", "atmo.altitude", "altitude._feet")
    for i in range(len(POINTS)):
        add(LINE.shot_curve, f"p{i}.Mach", f"p{i}.CD", inner=(CURVE, LINE.curve))
    for i in range(len(POINTS)):
        add(LINE.shot_mach_list, f"p{i}.Mach", inner=(MACH, LINE.mach_list))
    add(LINE.shot_atmosphere, "shot.atmo")
    for name in ATMO_FIELDS:
        add(LINE.shot_atmosphere, f"atmo.{name}", inner=(ATMO, LINE.atmosphere))
    for name in CORIOLIS_FIELDS:
        reads = 2 if name in CORIOLIS_OPTIONAL else 1
        add(LINE.shot_coriolis_reader, *[f"cor.{name}"] * reads,
            inner=(CORIOLIS, getattr(LINE, "coriolis_" + name)))
    add(LINE.shot_winds, "shot.winds")
    for w in ("w0", "w1"):
        add(LINE.shot_winds, f"{w}.velocity", "velocity._fps", inner=(WIND, LINE.wind_velocity))
        add(LINE.shot_winds, f"{w}.direction_from", "direction_from._rad", inner=(WIND, LINE.wind_direction_from))
        add(LINE.shot_winds, f"{w}.until_distance", "until_distance._feet", inner=(WIND, LINE.wind_until_distance))
        add(LINE.shot_winds, f"{w}.MAX_DISTANCE_FEET", inner=(WIND, LINE.wind_max_distance))
    return log


EXPECTED = expected_log()
ENTRIES = [entry for entry, _, _ in EXPECTED]


@pytest.fixture
def recording(monkeypatch):
    rec = Recording(Tracker())
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    return rec


def assert_failed(result, exc, exc_type, entries):
    assert result == EMPTY_SHOT
    assert type(exc) is exc_type
    assert newest_entry(exc) == (BIND_FILE, SHOT, entries[0][1])
    assert bind_entries(exc) == entries


# ---- Order, counts and release ------------------------------------------------

def test_reads_every_path_in_order_and_releases_everything(tm, recording):
    before = recording.refcounts()
    record = tm.shot_props_from_pyobject(recording.shot)
    assert recording.tracker.log == ENTRIES
    assert recording.tracker.calls == [("get_velocity_for_temp", ("powder_temp",)),
                                       ("create", ("latitude", "azimuth", 2750.0))]
    assert type(recording.tracker.calls[1][1][2]) is float
    assert recording.refcounts() == before
    assert recording.alive() == recording.static_ids()

    assert {name: record[name] for name in (
        "bc", "look_angle", "twist", "length", "diameter", "weight", "barrel_elevation",
        "barrel_azimuth", "sight_height", "altitude", "engine_param",
        "muzzle_velocity")} == dict(
        bc=0.31, look_angle=0.01, twist=10.0, length=1.2, diameter=0.308, weight=175.0,
        barrel_elevation=0.02, barrel_azimuth=-0.003, sight_height=0.25, altitude=1500.0,
        engine_param=1.0, muzzle_velocity=2750.0)
    assert record["cant_cosine"] == math.cos(0.05)
    assert record["cant_sine"] == math.sin(0.05)
    assert record["stability_coefficient"] == stability(10.0, 1.2, 0.308, 175.0, 2750.0,
                                                        5.0, 990.0)
    assert record["mach_list"] == [m for m, _ in POINTS]
    assert len(record["curve"]) == len(POINTS) - 1
    assert record["atmo"] == ATMO_FIELDS
    assert record["coriolis"] == CORIOLIS_FIELDS
    assert record["wind_sock"]["winds"] == [(10.0, 0.5, 300.0, 1e8), (4.0, -1.0, 900.0, 1e8)]
    assert record["traj_flags"] == 0


@pytest.mark.parametrize("index", range(len(EXPECTED)), ids=lambda i: f"{i}-{ENTRIES[i]}")
def test_failure_at_each_step_stops_there_and_releases(tm, recording, index):
    recording.tracker.fail_at = index
    before = recording.refcounts()
    result, exc = tm.shot_props_from_pyobject_ex(recording.shot)
    _, line, inner = EXPECTED[index]
    assert_failed(result, exc, Injected, [(SHOT, line)] + ([inner] if inner else []))
    assert recording.tracker.log == ENTRIES[:index + 1]
    del exc
    assert recording.refcounts() == before
    assert recording.alive() == recording.static_ids()


# ---- A realistic shot built with the stand-in package -----------------------------

def test_stand_in_shot_becomes_a_matching_record(tm):
    from py_orbitalquarry import (
        Ammo, Angular, Atmo, Coriolis, Distance, DragModel, Pressure, Shot, TableG7,
        Temperature, Unit, Velocity, Weapon, Wind,
    )

    dm = DragModel(0.243, TableG7, weight=168, diameter=0.308, length=1.22)
    ammo = Ammo(dm, Velocity(820, Unit.MPS), powder_temp=Temperature(21, Unit.Celsius),
                temp_modifier=0.018, use_powder_sensitivity=True)
    atmo = Atmo(altitude=Distance(1200, Unit.Meter), pressure=Pressure(27.9, Unit.inHg),
                temperature=Temperature(-4, Unit.Celsius), humidity=0.6,
                powder_temp=Temperature(-10, Unit.Celsius))
    winds = [Wind(Velocity(6, Unit.MPS), Angular(270, Unit.Degree), Distance(700, Unit.Yard)),
             Wind(Velocity(9, Unit.MPH), Angular(60, Unit.Degree), Distance(350, Unit.Yard))]
    shot = Shot(Weapon(Distance(1.9, Unit.Inch), Distance(-11, Unit.Inch)), ammo, atmo, winds,
                look_angle=Angular(4, Unit.Degree), relative_angle=Angular(8, Unit.MOA),
                barrel_azimuth=Angular(0.5, Unit.MRad), cant_angle=Angular(-2.5, Unit.Degree),
                latitude=Angular(52.5, Unit.Degree), azimuth=Angular(285, Unit.Degree))

    record = tm.shot_props_from_pyobject(shot)

    velocity = ammo.get_velocity_for_temp(atmo.powder_temp)._fps
    assert velocity != ammo.mv._fps  # the powder temperature matters here
    cant = shot.cant_angle._rad
    assert {name: record[name] for name in (
        "bc", "look_angle", "twist", "length", "diameter", "weight", "barrel_elevation",
        "barrel_azimuth", "sight_height", "cant_cosine", "cant_sine", "altitude",
        "engine_param", "muzzle_velocity")} == dict(
        bc=dm.BC, look_angle=shot.look_angle._rad, twist=shot.weapon.twist._inch,
        length=dm.length._inch, diameter=dm.diameter._inch, weight=dm.weight._grain,
        barrel_elevation=shot.barrel_elevation._rad, barrel_azimuth=shot.barrel_azimuth._rad,
        sight_height=shot.weapon.sight_height._feet, cant_cosine=math.cos(cant),
        cant_sine=math.sin(cant), altitude=atmo.altitude._feet, engine_param=1.0,
        muzzle_velocity=velocity)
    assert record["twist"] < 0  # left-hand twist is carried with its sign
    assert record["stability_coefficient"] == stability(
        -11.0, 1.22, 0.308, 168.0, velocity, atmo._t0, atmo._p0)
    assert record["stability_coefficient"] > 1

    assert record["curve"] == tm.curve_from_pylist(dm.drag_table)
    assert record["mach_list"] == [p.Mach for p in TableG7]
    assert record["atmo"] == {"_t0": atmo._t0, "_a0": atmo._a0, "_p0": atmo._p0,
                              "_mach": atmo._mach, "density_ratio": atmo.density_ratio,
                              "cLowestTempC": atmo.cLowestTempC}

    cor = Coriolis.create(shot.latitude, shot.azimuth, velocity)
    assert record["coriolis"] == {name: float(getattr(cor, name)) if name != "flat_fire_only"
                                  else 0 for name in ZERO_CORIOLIS}
    assert record["coriolis"]["muzzle_velocity_fps"] == velocity

    first, second = shot.winds  # sorted by distance: the 350 yd wind comes first
    assert record["wind_sock"]["winds"] == [
        (w.velocity._fps, w.direction_from._rad, w.until_distance._feet, w.MAX_DISTANCE_FEET)
        for w in (first, second)]
    assert record["wind_sock"]["next_range"] == first.until_distance._feet
    v, d = first.velocity._fps, first.direction_from._rad
    assert record["wind_sock"]["last_vector_cache"] == pytest.approx(
        (v * math.cos(d), 0.0, v * math.sin(d)), rel=1e-15)
    assert record["traj_flags"] == 0


def test_stand_in_shot_without_latitude_or_winds(tm):
    from py_orbitalquarry import Ammo, DragModel, Shot, TableG1, Unit, Velocity, Weapon

    shot = Shot(Weapon(), Ammo(DragModel(0.5, TableG1), Velocity(2600, Unit.FPS)))
    record = tm.shot_props_from_pyobject(shot)
    # The factory answers None, the stand-in keeps winds as an empty tuple;
    # no twist or dimensions means no stability coefficient.
    assert record["coriolis"] == ZERO_CORIOLIS
    assert record["wind_sock"] == EMPTY_WIND_SOCK
    assert record["stability_coefficient"] == 0.0
    assert record["muzzle_velocity"] == 2600.0


# ---- Edge cases -------------------------------------------------------------

@pytest.mark.parametrize("opt, engine_param", [
    (None, 1.0), ((0, 0.5), 1.0), ((-1, 0.5), 1.0), ((1, 0.5), 0.5), ((2, -3.0), -3.0),
])
def test_engine_param(tm, recording, opt, engine_param):
    assert tm.shot_props_from_pyobject(recording.shot, opt)["engine_param"] == engine_param


class PointList(list):
    pass


@pytest.mark.parametrize("make_table, message", [
    (tuple, "Expected list, got tuple"),
    (PointList, "Expected list, got PointList"),
])
def test_drag_table_must_be_exactly_a_list(tm, monkeypatch, make_table, message):
    tracker = Tracker()
    points = [tracker.make(Node("p", Mach=m, CD=cd)) for m, cd in POINTS]
    rec = Recording(tracker, dm=dict(drag_table=make_table(points)))
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    result, exc = tm.shot_props_from_pyobject_ex(rec.shot)
    assert_failed(result, exc, TypeError, [(SHOT, LINE.shot_drag_table)])
    assert str(exc) == message
    assert tracker.log[-1] == "dm.drag_table"  # BC and the rest are never read


def test_drag_table_none_reaches_the_curve_reader(tm, monkeypatch):
    rec = Recording(Tracker(), dm=dict(drag_table=None))
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    result, exc = tm.shot_props_from_pyobject_ex(rec.shot)
    assert_failed(result, exc, SystemError, [(SHOT, LINE.shot_curve), (CURVE, LINE.curve)])
    assert rec.tracker.log == ENTRIES[:ENTRIES.index("altitude._feet") + 1]


class ChangingPoint:
    """A drag-table point whose getter `on` ("Mach" or "CD") calls
    `change(table)` on its read number `at_read` (0 in the curve pass, 1 in
    the Mach-list pass for `Mach`)."""

    def __init__(self, mach, cd, table, on, at_read, change):
        self.values = {"Mach": mach, "CD": cd}
        self.table, self.on, self.at_read, self.change = table, on, at_read, change
        self.reads = 0

    def _read(self, name):
        if name == self.on:
            if self.reads == self.at_read:
                self.change(self.table)
            self.reads += 1
        return self.values[name]

    Mach = property(lambda self: self._read("Mach"))
    CD = property(lambda self: self._read("CD"))


def grow(table):
    table.append(PlainPoint(2.5, 0.25))


def shrink(table):
    del table[0]


class PlainPoint:
    def __init__(self, mach, cd):
        self.Mach, self.CD = mach, cd


@pytest.mark.parametrize("who, on, at_read, change, message", [
    # Grown in the curve pass: the Mach-list pass reads one point more.
    (0, "Mach", 0, grow, "The drag table changed while it was read: 3 curve segments but "
                         "5 Mach numbers (expected 4)."),
    # Shrunk after the curve pass read its last point.
    (3, "CD", 0, shrink, "The drag table changed while it was read: 3 curve segments but "
                         "3 Mach numbers (expected 4)."),
    # Grown in the Mach-list pass, which reads the length it found: the two
    # still pair.
    (0, "Mach", 1, grow, None),
], ids=["grown in the curve pass", "shrunk after the curve pass", "grown in the Mach pass"])
def test_drag_table_changed_between_the_passes(tm, monkeypatch, who, on, at_read, change,
                                               message):
    table = []
    for i, (mach, cd) in enumerate([(0.5, 0.2), (1.0, 0.35), (1.5, 0.3), (2.0, 0.28)]):
        table.append(ChangingPoint(mach, cd, table, on, at_read, change) if i == who
                     else PlainPoint(mach, cd))
    rec = Recording(Tracker(), dm=dict(drag_table=table))
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    result, exc = tm.shot_props_from_pyobject_ex(rec.shot)
    if message is None:
        assert exc is None
        assert result["mach_list"] == [0.5, 1.0, 1.5, 2.0] and len(result["curve"]) == 3
        return
    assert_failed(result, exc, ValueError, [(SHOT, LINE.shot_mach_list)])
    assert str(exc) == message
    # The failure stops the reader: the atmosphere is never read again.
    assert rec.tracker.log[-1] == "altitude._feet"


def test_winds_list_is_refused_after_the_atmosphere_and_coriolis_readers(tm, monkeypatch):
    tracker = Tracker()
    rec = Recording(tracker, winds=[tracker.make(wind_spec("w0", 1.0, 0.0, 10.0))])
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    result, exc = tm.shot_props_from_pyobject_ex(rec.shot)
    assert_failed(result, exc, TypeError, [(SHOT, LINE.shot_winds)])
    assert str(exc) == "Expected tuple, got list"
    assert tracker.log == ENTRIES[:ENTRIES.index("shot.winds") + 1]


def test_winds_none_reaches_the_wind_reader(tm, monkeypatch):
    rec = Recording(Tracker(), winds=None)
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    result, exc = tm.shot_props_from_pyobject_ex(rec.shot)
    assert_failed(result, exc, TypeError, [(SHOT, LINE.shot_winds), (WIND, LINE.wind_size)])
    assert str(exc) == "object of type 'NoneType' has no len()"


def test_empty_winds_give_an_empty_schedule(tm, monkeypatch):
    rec = Recording(Tracker(), winds=())
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    assert tm.shot_props_from_pyobject(rec.shot)["wind_sock"] == EMPTY_WIND_SOCK


@pytest.mark.parametrize("answer", [None, False, 0])
def test_false_coriolis_from_the_factory_means_no_coriolis(tm, monkeypatch, answer):
    tracker = Tracker()
    rec = Recording(tracker)
    monkeypatch.setattr(bind, "Coriolis", tracker.make(Node("Coriolis", create=Call(
        "create", answer))))
    record = tm.shot_props_from_pyobject(rec.shot)
    assert record["coriolis"] == ZERO_CORIOLIS
    assert not any(entry.startswith("cor.") for entry in tracker.log)


def test_missing_coriolis_global_is_a_name_error(tm, monkeypatch):
    import builtins

    assert not hasattr(builtins, "Coriolis")
    rec = Recording(Tracker())
    monkeypatch.delattr(bind, "Coriolis")
    before = rec.refcounts()
    result, exc = tm.shot_props_from_pyobject_ex(rec.shot)
    assert_failed(result, exc, NameError, [(SHOT, LINE.shot_coriolis)])
    assert str(exc) == "name 'Coriolis' is not defined"
    assert rec.tracker.log == ENTRIES[:ENTRIES.index("velocity._fps") + 1]
    del exc
    # The velocity object was obtained and must have been released.
    assert rec.refcounts() == before
    assert rec.alive() == rec.static_ids()


def test_coriolis_global_in_builtins_is_used(tm, monkeypatch):
    import builtins

    rec = Recording(Tracker())
    monkeypatch.delattr(bind, "Coriolis")
    monkeypatch.setattr(builtins, "Coriolis", rec.coriolis_cls, raising=False)
    assert tm.shot_props_from_pyobject(rec.shot)["coriolis"] == CORIOLIS_FIELDS


def test_cant_angle_read_twice(tm, monkeypatch):
    angles = [0.1, 0.2]
    rec = Recording(Tracker(), cant_angle=Getter(
        lambda n: Node("cant_angle", _rad=angles[n])))
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    record = tm.shot_props_from_pyobject(rec.shot)
    assert record["cant_cosine"] == math.cos(0.1)
    assert record["cant_sine"] == math.sin(0.2)


def test_zero_twist_gives_zero_stability(tm, monkeypatch):
    rec = Recording(Tracker(), weapon=Node("weapon", twist=Node("twist", _inch=0.0),
                                           sight_height=Node("sight_height", _feet=0.2)))
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    record, exc = tm.shot_props_from_pyobject_ex(rec.shot)
    assert exc is None
    assert record["stability_coefficient"] == 0.0


def test_stability_division_by_zero_is_a_value_error(tm, monkeypatch):
    rec = Recording(Tracker(), weapon=Node("weapon", twist=Node("twist", _inch=1e-200),
                                           sight_height=Node("sight_height", _feet=0.2)))
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    before = rec.refcounts()
    result, exc = tm.shot_props_from_pyobject_ex(rec.shot)
    assert_failed(result, exc, ValueError, [(SHOT, LINE.shot_construct)])
    assert str(exc) == "Division by zero in stability coefficient calculation."
    assert rec.tracker.log == ENTRIES  # everything was read before the construction
    del exc
    assert rec.refcounts() == before
    assert rec.alive() == rec.static_ids()

    with pytest.raises(ValueError, match="Division by zero in stability"):
        tm.shot_props_from_pyobject(rec.shot)


def test_accessor_values_ints_accepted_strings_refused(tm, monkeypatch):
    rec = Recording(Tracker(), look_angle=Node("look_angle", _rad=0),
                    dm=dict(BC=1, weight=Node("weight", _grain=150)))
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    record = tm.shot_props_from_pyobject(rec.shot)
    assert (record["look_angle"], record["bc"], record["weight"]) == (0.0, 1.0, 150.0)

    rec = Recording(Tracker(), barrel_azimuth=Node("barrel_azimuth", _rad="north"))
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    result, exc = tm.shot_props_from_pyobject_ex(rec.shot)
    assert_failed(result, exc, TypeError, [(SHOT, LINE.shot_barrel_azimuth)])
    assert str(exc) == "must be real number, not str"


def test_velocity_method_error_passes_unchanged(tm, monkeypatch):
    class Refused(Exception):
        pass

    def refuse(temperature):
        raise Refused("no powder data")

    rec = Recording(Tracker(), ammo=Node("ammo", get_velocity_for_temp=refuse))
    monkeypatch.setattr(bind, "Coriolis", rec.coriolis_cls)
    result, exc = tm.shot_props_from_pyobject_ex(rec.shot)
    assert_failed(result, exc, Refused, [(SHOT, LINE.shot_velocity)])
    assert str(exc) == "no powder data"
