"""Exported constants, TRELIX_Config and the record layouts engines rely on."""

import pytest

CONSTANTS = {
    "TRELIX_cMaxWindDistanceFeet": 1e8,
    "TRELIX_mToFeet": 3.280839895,
    "TRELIX_cLowestTempF": -130.0,
    "TRELIX_cPressureExponent": 5.255876,
    "TRELIX_cLapseRateImperial": -0.00356616,
    "TRELIX_cLapseRateKperFoot": -0.0019812,
    "TRELIX_cSpeedOfSoundMetric": 20.0467,
    "TRELIX_cSpeedOfSoundImperial": 49.0223,
    "TRELIX_cDegreesCtoK": 273.15,
    "TRELIX_cDegreesFtoR": 459.67,
    "TRELIX_cEarthAngularVelocityRadS": 7.2921159e-05,
}


def test_constants_are_their_decimal_literals(tm):
    assert tm.constants() == CONSTANTS
    values = tm.constants()
    # written out, not derived from the per-foot kelvin rate
    assert values["TRELIX_cLapseRateImperial"] != values["TRELIX_cLapseRateKperFoot"] * 1.8


@pytest.mark.parametrize(
    "values",
    [
        (0.5, 0.000005, 50.0, -15000.0, 60, -32.17405, -1410.748),
        (1e300, -0.0, float("inf"), 1e-320, -(2**31), 0.0, 3.0),
        (0.0, 0.0, 0.0, 0.0, 2**31 - 1, 0.0, 0.0),
    ],
)
def test_config_stores_its_seven_values(tm, values):
    names = ["cStepMultiplier", "cZeroFindingAccuracy", "cMinimumVelocity", "cMaximumDrop",
             "cMaxIterations", "cGravityConstant", "cMinimumAltitude"]
    config = tm.config_new(*values)
    assert list(config) == names
    assert list(config.values()) == list(values)
    assert type(config["cMaxIterations"]) is int


# Field order and widths of the records, as the engines built against the
# header see them.
LAYOUT = {
    "V3dT": (24, ["x", "y", "z"]),
    "Config": (56, ["cStepMultiplier", "cZeroFindingAccuracy", "cMinimumVelocity", "cMaximumDrop",
                    "cMaxIterations", "cGravityConstant", "cMinimumAltitude"]),
    "Atmosphere": (48, ["_t0", "_a0", "_p0", "_mach", "density_ratio", "cLowestTempC"]),
    "CurvePoint": (32, ["a", "b", "c", "d"]),
    "Wind": (32, ["velocity", "direction_from", "until_distance", "MAX_DISTANCE_FEET"]),
    "WindSock": (64, ["winds", "current", "next_range", "last_vector_cache"]),
    "Coriolis": (80, ["sin_lat", "cos_lat", "sin_az", "cos_az", "range_east", "range_north",
                      "cross_east", "cross_north", "flat_fire_only", "muzzle_velocity_fps"]),
    "ShotProps": (368, ["bc", "stability_coefficient", "curve", "mach_list", "atmo", "coriolis",
                        "wind_sock", "traj_flags"]),
}


@pytest.mark.parametrize("name", sorted(LAYOUT))
def test_record_layout(tm, name):
    layout = tm.layout()
    size, fields = LAYOUT[name]
    assert layout[name] == size
    offsets = [layout[f"{name}.{field}"] for field in fields]
    assert offsets == sorted(offsets) and len(set(offsets)) == len(offsets)
    assert offsets[0] == 0


def test_integer_members_are_32_bit(tm):
    layout = tm.layout()
    assert layout["Config.cMaxIterations.size"] == 4
    assert layout["WindSock.current.size"] == 4
    assert layout["Coriolis.flat_fire_only.size"] == 4
    assert layout["ShotProps.traj_flags.size"] == 4
    # the fifteen doubles come first, in order
    assert layout["ShotProps.stability_coefficient"] == 14 * 8
