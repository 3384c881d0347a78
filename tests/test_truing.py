"""Truing (trelix_engine.true_shot): fits that give back the muzzle velocity
and the drag scales that made observations on the engine's own cards, the
fits it refuses and why, drag bands that leave the rest of the curve alone,
and observations made by an independent engine on another drag curve,
against that engine's own truing."""

import copy
import json
import math

import numpy as np
import pytest
from scipy.optimize import brentq

import ballistics_engine as peer
import py_orbitalquarry as q
from _shots import make_shot

U = q.Unit
CONFIG = q.Config()
YD_M = 0.9144
IN_M = 0.0254
FT_M = 0.3048


def yd(distance):
    return q.Distance(distance, U.Yard)


def mrad(angle):
    return q.Angular(angle, U.MRad)


def demo_shot():
    """The demo shot (G7 0.243, 2600 ft/s) in calm air without the Earth's turn."""
    return make_shot(latitude=None, azimuth=None)


def with_load(engine, shot, velocity=None, scales=None, breakpoints=(1.2, 0.9)):
    """`shot` with another muzzle velocity and its drag table scaled by band."""
    made = copy.copy(shot)
    made.ammo = copy.copy(shot.ammo)
    if velocity is not None:
        made.ammo.mv = q.Velocity(velocity, U.FPS)
    if scales is not None:
        dm = shot.ammo.dm
        made.ammo.dm = q.DragModel(dm.BC, engine.scaled_table(dm.drag_table, breakpoints, scales),
                                   weight=dm.weight, diameter=dm.diameter, length=dm.length)
    return made


def card_row(engine, shot, zero, distance, drag_factor=1.0, look_angle=None, atmo=None):
    """The row of the dope card at `distance` as the trelix command makes it:
    the rifle on its zero (elevation_for_zero), rows along an inclined line
    of sight; its elevation to dial is -drop_angle."""
    flown = copy.copy(shot)
    if look_angle is not None:
        flown.look_angle = look_angle
    if atmo is not None:
        flown.atmo = atmo
    flown.barrel_elevation = engine.elevation_for_zero(flown, CONFIG, zero, drag_factor)
    key = "los_distance" if flown.look_angle._rad else "position.x"
    return engine.trajectory(flown, CONFIG, [distance], key=key, drag_factor=drag_factor)["rows"][0]


def observed(engine, made, zero, distance, drag_factor=1.0, come_up=True, drop=False,
             time=False, look_angle=None, atmo=None):
    """An Observation read off the engine's card of `made`."""
    row = card_row(engine, made, zero, distance, drag_factor, look_angle, atmo)
    return engine.Observation(
        distance,
        come_up=q.Angular(-row["drop_angle"]._rad, U.Radian).convert(U.MRad) if come_up else None,
        drop=q.Distance(-row["drop"]._feet, U.Foot).convert(U.Centimeter) if drop else None,
        time=row["time"] if time else None, look_angle=look_angle, atmo=atmo)


def card_misses(engine, truing, observation):
    """How far the trued card at the observation's distance is from the
    observation: its elevation in mrad (a drop as the angle it subtends),
    its time of flight in seconds."""
    row = card_row(engine, truing.shot, truing.zero, observation.distance, truing.drag_factor,
                   observation.look_angle, observation.atmo)
    angle = time = 0.0
    if observation.come_up is not None:
        angle = (-row["drop_angle"]._rad - observation.come_up._rad) * 1000.0
    if observation.drop is not None:
        angle = (-row["drop"]._feet - observation.drop._feet) / row["los_distance"]._feet * 1000.0
    if observation.time is not None:
        time = row["time"] - observation.time
    return angle, time


COLD = q.Atmo(temperature=q.Temperature(-10.0, U.Celsius))
UP = q.Angular(10.0, U.Degree)
# Hot air at 8000 ft: a 300 yd zero made there would sit 0.11 mrad off the
# sea-level one at 800 yd.
MOUNTAIN = q.Atmo(altitude=q.Distance(8000.0, U.Foot), temperature=q.Temperature(30.0, U.Celsius))

# name: (muzzle velocity, drag: a drag_factor or band scales, observations as
# (distance in yd, what is read: come-up, drop and/or time, conditions),
# what is fitted, true_shot's options)
FITS = {
    "velocity-from-one-come-up": (2680.0, 1.0, [(1000, {})], "velocity", {}),
    "velocity-from-a-drop-on-a-cold-uphill-day": (
        2560.0, 1.0, [(800, {"come_up": False, "drop": True, "look_angle": UP, "atmo": COLD})],
        "velocity", {}),
    "velocity-from-two-days": (2640.0, 1.0, [(700, {}), (900, {"atmo": COLD})], "velocity", {}),
    "velocity-on-a-mountain-with-the-sea-level-zero": (
        2650.0, 1.0, [(800, {"atmo": MOUNTAIN})], "velocity", {"zero": 300}),
    "drag-from-a-come-up-past-the-sound-barrier": (2600.0, 0.95, [(1000, {})], "drag", {}),
    # At 830 yd the bullet is transonic on the shot's curve, supersonic on
    # the trued one: only the supersonic band is fitted.
    "drag-where-the-fit-takes-the-bullet-into-another-band": (
        2600.0, 0.90, [(830, {})], "drag", {}),
    "drag-from-a-time-of-flight": (2600.0, 1.04, [(1000, {"come_up": False, "time": True})],
                                   "drag", {}),
    "both-from-two-come-ups": (2650.0, 1.04, [(600, {}), (1000, {})], "both",
                               {"breakpoints": ()}),
    "both-from-a-come-up-and-a-time": (2550.0, 0.97, [(1000, {"time": True})], "both",
                                       {"breakpoints": ()}),
    "a-scale-per-band": (2600.0, (0.97, 1.06, 0.92),
                         [(700, {"time": True}), (1100, {"time": True}), (1600, {"time": True})],
                         "drag", {}),
    "velocity-and-a-scale-per-band": (
        2650.0, (0.97, 1.06, 0.92),
        [(400, {}), (700, {"time": True}), (1100, {"time": True}), (1600, {"time": True})],
        "both", {}),
}


@pytest.mark.parametrize("velocity, drag, readings, fit, options", FITS.values(), ids=FITS.keys())
def test_a_fit_gives_back_the_velocity_and_drag_that_made_the_observations(
        engine, velocity, drag, readings, fit, options):
    shot = demo_shot()
    options = dict(options)
    zero_distance = yd(options.pop("zero", 100))
    # The rifle zeroed once, in the shot's air, whatever the observations'.
    zero = engine.Zero(zero_distance, atmo=shot.atmo)
    banded = isinstance(drag, tuple)
    made = with_load(engine, shot, velocity, drag if banded else None)
    drag_factor = 1.0 if banded else drag
    observations = [observed(engine, made, zero, yd(d), drag_factor, **reading)
                    for d, reading in readings]
    truing = engine.true_shot(shot, CONFIG, zero_distance, observations, fit, **options)

    assert truing.fit == fit
    assert truing.muzzle_velocity.get_in(U.FPS) == pytest.approx(velocity, abs=0.5)
    if fit == "velocity":
        assert truing.velocity_spread is not None
        assert [band.scale for band in truing.bands] == [1.0] * len(truing.bands)
    else:
        reached = {r.band for r in truing.residuals}
        for index, band in enumerate(truing.bands):
            if banded:
                assert band.scale == pytest.approx(drag[index], abs=0.001), band
            elif index <= max(reached):
                # Every band the bullet crossed on its way to an observation.
                assert band.scale == pytest.approx(drag, abs=0.001), band
            else:
                assert band.scale == 1.0 and band.observations == (), band
    # The trued card reproduces each observation.
    for observation, residual in zip(observations, truing.residuals):
        assert residual.observation is observation
        angle, time = card_misses(engine, truing, observation)
        assert abs(angle) < 0.02 and abs(time) < 1e-4
        if observation.come_up is not None:
            assert residual.come_up.unit is U.MRad
            assert abs(residual.come_up.get_in(U.MRad)) < 0.02
        if observation.drop is not None:
            assert residual.drop.unit is U.Centimeter
        if observation.time is not None:
            assert abs(residual.time) < 1e-4


def test_an_observation_read_off_the_trelix_card_gives_its_velocity_back(engine, capsys):
    from trelix_engine import cli

    # The card of a faster load, as the command prints it (two decimals).
    assert cli.main(["--velocity", "2680"]) == 0
    row = next(line for line in capsys.readouterr().out.splitlines()
               if line.split()[:1] == ["1000"])
    come_up = float(row.split()[3])
    assert row.split()[2] == "U"

    args = cli.parse_args([])
    shot = cli.build_shot(args)
    truing = engine.true_shot(shot, CONFIG, cli.zero_of(args, shot),
                              [engine.Observation(yd(1000), come_up=mrad(come_up))])
    # 0.005 mrad of the card's rounding is 0.47 ft/s here.
    assert truing.muzzle_velocity.get_in(U.FPS) == pytest.approx(2680.0, abs=0.5)


# The demo shot's come-ups (mrad) at 600 and 1000 yd: at 2600 ft/s and at
# the 2760 ft/s another day's come-up at 1000 yd would need.
AT_2600 = {600: 4.85, 1000: 12.00}
AT_2760 = {1000: 10.28}

REFUSED = {
    "two-unknowns-from-one-come-up": (
        [(1000, 11.0)], "both", {"breakpoints": ()},
        r"2 unknowns \(the muzzle velocity, the drag scale at all Mach numbers\) need 2 "
        r"observed values .* give 1: add a come-up at a well-separated distance or a time of "
        r"flight, or fit the velocity or the drag alone"),
    "three-unknowns-from-two-come-ups-in-two-bands": (
        [(600, 4.4), (1000, 11.0)], "both", {},
        r"3 unknowns .* need 3 observed values .* give 2: .*fit fewer bands \(breakpoints=\(\)\)"),
    "two-come-ups-at-one-distance": (
        [(1000, 11.0), (1000, 11.1)], "both", {"breakpoints": ()},
        r"the observations at 1,000 yd, 1,000 yd do not tell the muzzle velocity at all; "
        r"velocity and drag together need come-ups at two well-separated distances"),
    "two-come-ups-too-close-together": (
        [(950, 10.9), (1000, 11.9)], "both", {"breakpoints": ()},
        r"the observations at 950 yd, 1,000 yd do not tell the muzzle velocity: errors of "
        r"0.15 mrad in them move it by 1[0-9] %"),
    "a-come-up-at-the-zero": (
        [(100, 0.02)], "velocity", {},
        r"the observations at 100 yd do not tell the muzzle velocity: .* observe farther away"),
    "beyond-the-flight": (
        [(600, 4.85), (6000, 300.0)], "velocity", {},
        r"the observation at 6,000 yd lies beyond the flight: the bullet falls below the "
        r"minimum altitude at 3,3[0-9][0-9] yd, before 6,000 yd"),
    "a-velocity-beyond-the-bounds": (
        [(1000, 5.0)], "velocity", {},
        r"no fit within the bounds: the observations need the muzzle velocity above "
        r"3250.0 ft/s, .* there the shot still misses at 1,000 yd come-up \+1\.[0-9]+ mrad"),
    "a-velocity-beyond-bounds-given": (
        [(1000, 10.28)], "velocity",
        {"velocity_bounds": (q.Velocity(750, U.MPS), q.Velocity(2700, U.FPS))},
        r"the muzzle velocity above 2700.0 ft/s"),
    # Slower, the bullet falls to the ground before 3200 yd.
    "a-velocity-where-the-bullet-no-longer-gets-there": (
        [(3200, 400.0)], "velocity", {},
        r"the observations need the muzzle velocity below 23[0-9][0-9]\.[0-9] ft/s, where the "
        r"bullet no longer reaches the observations"),
    "a-drag-scale-beyond-the-bounds": (
        [(1000, 25.0)], "drag", {},
        r"no fit within the bounds: the observations need the drag scale at Mach 1.2 and above "
        r"and at Mach 0.9 to 1.2 above 2, "),
    "conflicting-observations": (
        [(600, AT_2600[600]), (1000, AT_2760[1000])], "velocity", {},
        r"the observations conflict: the best fit \(27[0-9][0-9]\.[0-9] ft/s\) still misses them "
        r"by more than 0.15 mrad: at 600 yd come-up -0\.[0-9]+ mrad; at 1,000 yd come-up "
        r"\+0\.[0-9]+ mrad"),
}


@pytest.mark.parametrize("readings, fit, options, message", REFUSED.values(), ids=REFUSED.keys())
def test_what_cannot_be_fitted_is_refused_with_the_reason(engine, readings, fit, options, message):
    observations = [engine.Observation(yd(d), come_up=mrad(c)) for d, c in readings]
    with pytest.raises(ValueError, match=message):
        engine.true_shot(demo_shot(), CONFIG, yd(100), observations, fit, **options)


OBSERVATIONS_REFUSED = {
    "come-up-and-drop": ({"come_up": mrad(11.0), "drop": q.Distance(400, U.Inch)},
                         ValueError, "its come-up or its drop, not both"),
    "nothing-observed": ({}, ValueError, "a come-up, a drop or a time of flight"),
    "no-distance": ({"distance": q.Distance(0, U.Yard), "come_up": mrad(1.0)}, ValueError,
                    "distance must be finite and > 0"),
    "a-negative-time": ({"time": -1.0}, ValueError, "time of flight must be finite and > 0"),
    "a-come-up-in-text": ({"come_up": "11 mrad"}, TypeError, "Angular"),
}


@pytest.mark.parametrize("given, error, message", OBSERVATIONS_REFUSED.values(),
                         ids=OBSERVATIONS_REFUSED.keys())
def test_an_observation_that_observes_nothing_usable_is_refused(engine, given, error, message):
    given = {"distance": yd(1000), **given}
    with pytest.raises(error, match=message):
        engine.Observation(**given)


def test_the_bounds_given_hold_the_shots_velocity(engine):
    observations = [engine.Observation(yd(1000), come_up=mrad(11.0))]
    with pytest.raises(ValueError, match=r"velocity_bounds must hold the shot's muzzle velocity "
                                         r"\(2600.0 ft/s\)"):
        engine.true_shot(demo_shot(), CONFIG, yd(100), observations, velocity_bounds=(2700, 2800))


def test_a_card_trued_at_600_yd_is_not_bent_at_1200_yd(engine):
    shot = demo_shot()
    zero = engine.Zero(yd(100))
    # 5 % less drag than the table says, seen at 600 yd (Mach 1.5).
    made = with_load(engine, shot, scales=(0.95, 0.95, 0.95))
    observation = observed(engine, made, zero, yd(600))
    truing = engine.true_shot(shot, CONFIG, zero, [observation], "drag")
    supersonic, transonic, subsonic = truing.bands
    assert supersonic.scale == pytest.approx(0.95, abs=0.001)
    assert supersonic.observations == (0,)
    assert (transonic.scale, subsonic.scale) == (1.0, 1.0)
    assert transonic.observations == subsonic.observations == ()
    assert transonic.spread is None and subsonic.spread is None

    # The bullet at 1200 yd feels the drag of the shot's own curve there:
    # flown on from there, it flies the same bits with the trued drag model
    # as with the shot's. (The curve is the shot's up to the table segments
    # next to the breakpoint, from Mach 1.125.)
    at_1200 = card_row(engine, truing.shot, truing.zero, yd(1200))
    assert at_1200["mach"] < 1.0

    def flown_on(drag_model):
        slow = copy.copy(shot)
        slow.ammo = copy.copy(shot.ammo)
        slow.ammo.dm = drag_model
        slow.ammo.mv = q.Velocity(at_1200["speed"], U.FPS)
        return engine.trajectory(slow, CONFIG, [yd(d) for d in (100, 200, 300)],
                                 native=True)["rows"]

    assert bytes(flown_on(truing.shot.ammo.dm)) == bytes(flown_on(shot.ammo.dm))
    # One scale for the whole curve bends it there too.
    whole = engine.true_shot(shot, CONFIG, zero, [observation], "drag", breakpoints=())
    assert whole.bands[0].scale == pytest.approx(0.95, abs=0.001)
    assert bytes(flown_on(whole.shot.ammo.dm)) != bytes(flown_on(shot.ammo.dm))


def test_a_band_scale_multiplies_the_points_of_its_band(engine):
    table = [q.DragDataPoint(m, 0.25) for m in (0.5, 0.9, 1.0, 1.2, 2.0)]
    scaled = engine.scaled_table(table, [0.9, 1.2], [2.0, 3.0, 5.0])
    # A point on a breakpoint belongs to the band above it.
    assert [(p.Mach, p.CD) for p in scaled] == [(0.5, 1.25), (0.9, 0.75), (1.0, 0.75),
                                               (1.2, 0.5), (2.0, 0.5)]
    assert engine.scaled_table(table, (), [1.0])[2] is table[2]


# ---- Another engine, another drag curve --------------------------------------------
# ballistics-engine flies the demo bullet on the G1 table (BC 0.475) and
# reads the come-ups; ours is trued to them from its G7 table (BC 0.243).
# Its own truing, the bridge command true.fit, fits the muzzle velocity and
# the BC together; a BC is the reciprocal of a scale of the whole curve.
# (Its true.dsf gives the ratio of an observed to a predicted drop at a
# transonic or subsonic observation, a drop scale, not a drag fit, and in
# this build solves flights of about 0.7 s only: not 500 yd of this bullet.)

PEER_BC = 0.475


def _peer_inputs():
    return {"bc": PEER_BC, "drag_model": "G1", "bullet_weight_grains": 175.0,
            "muzzle_velocity_fps": 2600.0, "bullet_diameter_inches": 0.308,
            "bullet_length_inches": 1.24, "sight_height_inches": 1.5, "twist_rate_inches": 10.0,
            "is_right_twist": True}


def _peer_flight(atmosphere, elevation, x_m):
    v = 2600.0 * FT_M
    state = np.array([0.0, -1.5 * IN_M, 0.0, v * math.cos(elevation), v * math.sin(elevation),
                      0.0])
    done = peer.fast_integrate(_peer_inputs(), [], x_m, 0.0, state, (0.0, 10.0), atmosphere)
    assert done["success"]
    return np.asarray(done["y"])[:, -1]


@pytest.fixture(scope="module")
def peer_come_ups():
    """{distance in yd: the peer's come-up in mrad} on a 100 yd zero."""
    atmo = demo_shot().atmo
    density = peer.calculate_air_density_cipm(atmo._t0, atmo._p0, 0.0)
    atmosphere = np.array([atmo._a0 * FT_M, atmo._t0, atmo._p0, density / 1.225])
    elevation = brentq(lambda e: _peer_flight(atmosphere, e, 100 * YD_M)[1], 0.0, 0.02,
                       xtol=1e-13)
    come_ups = {}
    for distance in (400, 600, 800, 1000, 1100, 1400, 1700, 2000):
        end = _peer_flight(atmosphere, elevation, distance * YD_M)
        come_ups[distance] = -math.atan2(end[1], end[0]) * 1000.0
    return come_ups


def _observations(engine, come_ups, distances):
    return [engine.Observation(yd(d), come_up=mrad(come_ups[d])) for d in distances]


@pytest.fixture(scope="module")
def trued_to_the_peer(engine, peer_come_ups):
    shot = demo_shot()
    observations = _observations(engine, peer_come_ups, sorted(peer_come_ups))
    untrued = [engine.predict(shot, CONFIG, yd(100), o) for o in observations]
    before = [(p.come_up._rad - o.come_up._rad) * 1000.0 for p, o in zip(untrued, observations)]
    return engine.true_shot(shot, CONFIG, yd(100), observations, "drag"), before


@pytest.mark.parametrize("band", [0, 1, 2], ids=["supersonic", "transonic", "subsonic"])
def test_truing_to_another_engine_on_another_curve_leaves_each_band_within_a_click(
        trued_to_the_peer, band):
    truing, before = trued_to_the_peer
    scale = truing.bands[band]
    residuals = {f"{r.observation.distance.get_in(U.Yard):g} yd": r.come_up.get_in(U.MRad)
                 for r in truing.residuals if r.band == band}
    misses = {name: before[i] for i, r in enumerate(truing.residuals) if r.band == band
              for name in [f"{r.observation.distance.get_in(U.Yard):g} yd"]}
    assert len(residuals) >= 2 and scale.observations, (residuals, scale)
    # Within the engines' own differences of flight (0.43 in of drop at
    # 1000 yd: 0.012 mrad) and the shapes of the two curves within a band.
    assert max(map(abs, residuals.values())) < 0.1, (str(scale), scale.scale, residuals, misses)


def test_truing_to_another_engine_mends_what_the_shots_own_curve_misses(trued_to_the_peer):
    truing, before = trued_to_the_peer
    # The G1 curve's subsonic drag is not the G7's: 1.8 mrad at 2000 yd.
    assert max(map(abs, before)) > 1.0
    assert max(abs(r.come_up.get_in(U.MRad)) for r in truing.residuals) < 0.1


def _peer_true_fit(come_ups, distances):
    model = {"muzzle_velocity_fps": 2600.0, "ballistic_coefficient": 0.243, "drag_model": "g7",
             "mass_gr": 175.0, "diameter_in": 0.308, "zero_distance_yd": 100.0,
             "sight_height_in": 1.5, "temperature_f": 59.0, "pressure_inhg": 29.92,
             "humidity_pct": 0.0, "altitude_ft": 0.0}
    request = {"model": model, "drop_unit": "mil", "priors": {}, "predictions": [],
               "observations": [{"range_yd": d, "drop": come_ups[d], "sigma": 0.05}
                                for d in distances]}
    reply = json.loads(peer.bridge_call(json.dumps({"api_version": 1, "command": "true.fit",
                                                    "request": request})))
    assert reply["ok"] and reply["result"]["converged"], reply
    return reply["result"]


@pytest.mark.parametrize("distances", [(600, 1000), (400, 800, 1000), (600, 800, 1000, 1100)],
                         ids=lambda d: "-".join(map(str, d)))
def test_our_fit_agrees_with_the_other_engines_own_truing(engine, peer_come_ups, distances):
    theirs = _peer_true_fit(peer_come_ups, distances)
    ours = engine.true_shot(demo_shot(), CONFIG, yd(100),
                            _observations(engine, peer_come_ups, distances), "both",
                            breakpoints=())
    (band,) = ours.bands
    # Velocity and drag trade for each other: the engines' own differences
    # (about a tenth of a reading error) move the fits by a tenth of what a
    # reading error does.
    assert ours.muzzle_velocity.get_in(U.FPS) == pytest.approx(
        theirs["map_muzzle_velocity_fps"], abs=0.1 * ours.velocity_spread.get_in(U.FPS))
    assert band.scale == pytest.approx(0.243 / theirs["map_ballistic_coefficient"],
                                       abs=0.1 * band.spread)
    for residual, their in zip(ours.residuals, theirs["observations"]):
        assert residual.come_up.get_in(U.MRad) == pytest.approx(their["residual"], abs=0.005)
