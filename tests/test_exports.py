"""The core's records, functions, constants, logging and readers are exported
from the bind shared object under their names, for engines to link against."""

import shutil
import subprocess

import pytest

REQUIRED = [
    # records: constructors, methods, destructor
    "trelix::TRELIX_Config::TRELIX_Config(double, double, double, double, int, double, double)",
    "trelix::TRELIX_Atmosphere::TRELIX_Atmosphere(double, double, double, double, double, double)",
    "trelix::TRELIX_Atmosphere::update_density_factor_and_mach_for_altitude(double, double&, double&) const",
    "trelix::TRELIX_CurvePoint::TRELIX_CurvePoint(double, double, double, double)",
    "trelix::TRELIX_Wind::TRELIX_Wind(double, double, double, double)",
    "trelix::TRELIX_Wind::as_V3dT() const",
    "trelix::TRELIX_WindSock::TRELIX_WindSock()",
    "trelix::TRELIX_WindSock::TRELIX_WindSock(std::vector<trelix::TRELIX_Wind, std::allocator<trelix::TRELIX_Wind> >)",
    "trelix::TRELIX_WindSock::current_vector() const",
    "trelix::TRELIX_WindSock::update_cache()",
    "trelix::TRELIX_WindSock::vector_for_range(double)",
    "trelix::TRELIX_WindSock::push(trelix::TRELIX_Wind const&)",
    "trelix::TRELIX_Coriolis::TRELIX_Coriolis(double, double, double, double, double, double, double, double, int, double)",
    "trelix::TRELIX_Coriolis::flat_fire_offsets(double, double, double, double&, double&) const",
    "trelix::TRELIX_Coriolis::adjust_range(double, trelix::TRELIX_V3dT const&) const",
    "trelix::TRELIX_Coriolis::coriolis_acceleration_local(trelix::TRELIX_V3dT const&, trelix::TRELIX_V3dT&) const",
    "trelix::TRELIX_ShotProps::TRELIX_ShotProps()",
    "trelix::TRELIX_ShotProps::TRELIX_ShotProps(double, double, double, double, double, double, double, double, "
    "double, double, double, double, double, double, double, "
    "std::vector<trelix::TRELIX_CurvePoint, std::allocator<trelix::TRELIX_CurvePoint> >, "
    "std::vector<double, std::allocator<double> >, trelix::TRELIX_Atmosphere, trelix::TRELIX_Coriolis, "
    "trelix::TRELIX_WindSock, trelix::TRELIX_TrajFlag)",
    "trelix::TRELIX_ShotProps::~TRELIX_ShotProps()",
    "trelix::TRELIX_ShotProps::update_stability_coefficient()",
    "trelix::TRELIX_ShotProps::spin_drift(double) const",
    "trelix::TRELIX_ShotProps::drag_by_mach(double) const",
    "trelix::TRELIX_ShotProps::drag_by_mach_from(double, unsigned long&) const",
    "trelix::TRELIX_ShotProps::size() const",
    # free functions
    "trelix::TRELIX_getCorrection(double, double)",
    "trelix::TRELIX_calculateEnergy(double, double)",
    "trelix::TRELIX_calculateOgw(double, double)",
    # record layouts, for the import check of engines
    "trelix::TRELIX_record_description()",
    # logging
    "trelix::log(trelix::TRELIX_LogLevel, char const*, int, char const*, char const*, ...)",
    "trelix::log_impl_v(trelix::TRELIX_LogLevel, char const*, int, char const*, char const*, __va_list_tag*)",
    # core readers of Python objects
    "trelix::TRELIX_Curve_fromPylist(_object*)",
    "trelix::TRELIX_MachList_fromPylist(_object*)",
    "trelix::TRELIX_Config_fromPyObject(_object*)",
    "trelix::TRELIX_Atmosphere_fromPyObject(_object*)",
]

CONSTANTS = [
    "TRELIX_cMaxWindDistanceFeet", "TRELIX_mToFeet", "TRELIX_cLowestTempF", "TRELIX_cPressureExponent",
    "TRELIX_cLapseRateImperial", "TRELIX_cLapseRateKperFoot", "TRELIX_cSpeedOfSoundMetric",
    "TRELIX_cSpeedOfSoundImperial", "TRELIX_cDegreesCtoK", "TRELIX_cDegreesFtoR",
    "TRELIX_cEarthAngularVelocityRadS",
]


@pytest.fixture(scope="module")
def exported():
    if shutil.which("nm") is None:
        pytest.skip("nm is not installed")
    import py_orbitalquarry_exts

    out = subprocess.run(
        ["nm", "-DC", "--defined-only", py_orbitalquarry_exts.get_library()],
        capture_output=True, text=True, check=True,
    ).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            symbols[parts[2]] = parts[1]
    return symbols


@pytest.mark.parametrize("name", REQUIRED)
def test_function_is_exported(exported, name):
    assert exported.get(name) in {"T", "W"}, name


@pytest.mark.parametrize("name", CONSTANTS)
def test_constant_is_exported_read_only(exported, name):
    assert exported.get("trelix::" + name) == "R"

