"""Values typed with their units (trelix_engine.parse_quantity): every
quantity, the spellings people use, bare numbers, and the refusals that say
which unit to write."""

import pytest

import py_orbitalquarry as q

U = q.Unit
AIR = (q.Temperature(-90, U.Celsius), q.Temperature(57, U.Celsius))
STATION = (q.Pressure(300, U.hPa), q.Pressure(1100, U.hPa))


@pytest.fixture(scope="module")
def parse(engine):
    return engine.parse_quantity


@pytest.mark.parametrize("text, quantity, kind, value, unit", [
    ("59F", "temperature", q.Temperature, 59.0, U.Fahrenheit),
    ("15C", "temperature", q.Temperature, 15.0, U.Celsius),
    ("15 °c", "temperature", q.Temperature, 15.0, U.Celsius),
    ("-5 degF", "temperature", q.Temperature, -5.0, U.Fahrenheit),
    ("288.15K", "temperature", q.Temperature, 288.15, U.Kelvin),
    ("29.92inHg", "pressure", q.Pressure, 29.92, U.inHg),
    ("29.92 INHG", "pressure", q.Pressure, 29.92, U.inHg),
    ("1013hPa", "pressure", q.Pressure, 1013.0, U.hPa),
    ("1013 mbar", "pressure", q.Pressure, 1013.0, U.hPa),
    ("760mmHg", "pressure", q.Pressure, 760.0, U.mmHg),
    ("14.7psi", "pressure", q.Pressure, 14.7, U.PSI),
    ("0.75moa", "angular", q.Angular, 0.75, U.MOA),
    ("0.75 MOA", "angular", q.Angular, 0.75, U.MOA),
    ("0.2mrad", "angular", q.Angular, 0.2, U.MRad),
    ("0.3 mil", "angular", q.Angular, 0.3, U.Mil),
    ("15°", "angular", q.Angular, 15.0, U.Degree),
    ("15deg", "angular", q.Angular, 15.0, U.Degree),
    ("3.5cm", "distance", q.Distance, 3.5, U.Centimeter),
    ("800m", "distance", q.Distance, 800.0, U.Meter),
    ("800 M", "distance", q.Distance, 800.0, U.Meter),
    ("7.82mm", "distance", q.Distance, 7.82, U.Millimeter),
    ("1000yd", "distance", q.Distance, 1000.0, U.Yard),
    ("1.5in", "distance", q.Distance, 1.5, U.Inch),
    ("5000ft", "distance", q.Distance, 5000.0, U.Foot),
    ("1e3m", "distance", q.Distance, 1000.0, U.Meter),
    (" .5 km ", "distance", q.Distance, 0.5, U.Kilometer),
    ("2600fps", "velocity", q.Velocity, 2600.0, U.FPS),
    ("2600 ft/s", "velocity", q.Velocity, 2600.0, U.FPS),
    ("792mps", "velocity", q.Velocity, 792.0, U.MPS),
    ("792 m/s", "velocity", q.Velocity, 792.0, U.MPS),
    ("10mph", "velocity", q.Velocity, 10.0, U.MPH),
    ("16 km/h", "velocity", q.Velocity, 16.0, U.KMH),
    ("175gr", "weight", q.Weight, 175.0, U.Grain),
    ("11.3g", "weight", q.Weight, 11.3, U.Gram),
    ("11.3 G", "weight", q.Weight, 11.3, U.Gram),
])
def test_a_value_in_the_unit_typed(parse, text, quantity, kind, value, unit):
    read = parse(text, quantity)
    assert type(read) is kind and read.unit is unit and read.value == value


def test_every_spelling_reads_as_its_own_unit(parse):
    # Spellings are matched without case: two of one quantity that became
    # equal once lowered would read one unit as the other.
    from trelix_engine import units

    for quantity, (_, table) in units._SUFFIXES.items():
        for unit, spellings in table.items():
            for spelling in spellings:
                for text in (f"1{spelling}", f"1 {spelling.upper()}"):
                    assert parse(text, quantity).unit is unit, (quantity, text)


@pytest.mark.parametrize("text, unit", [("59", U.Celsius), ("-40", U.Celsius),
                                        (" 1013.25 ", U.hPa), ("1e-3", U.MRad)])
def test_a_bare_number_takes_the_default_unit(parse, text, unit):
    quantity = unit.dimension
    read = parse(text, quantity, unit)
    # The number exactly as float() reads it: the quantity a bare option
    # built before.
    assert read.unit is unit and read.value == float(text)
    assert read == type(read)(float(text), unit)


@pytest.mark.parametrize("text, quantity, default, message", [
    ("59", "temperature", None, "'59' needs a unit: one of C, F, K (like 59C)"),
    ("fast", "velocity", U.MPH,
     "not a number: 'fast' (a speed is a number, its unit one of fps, mps, mph, km/h)"),
    ("", "distance", U.Yard, "not a number: '' (a distance is a number, its unit one of in, ft,"
     " yd, mi, mm, cm, m, km)"),
    ("moa", "angular", None, "not a number: 'moa'"),
    ("inf", "distance", U.Yard, "not a finite number: 'inf'"),
    ("nan", "velocity", U.FPS, "not a finite number: 'nan'"),
    ("1e400m", "distance", None, "not a finite number: '1e400m'"),
    ("-infC", "temperature", None, "not a finite number: '-infC'"),
    ("100m", "temperature", None, "'100m' is a distance, not a temperature: give it in one of C,"
     " F, K"),
    ("0.75in", "angular", None, "'0.75in' is a distance, not an angle: give it in one of moa,"
     " mrad, mil, deg, rad"),
    ("10kts", "velocity", None, "unknown unit 'kts' in '10kts': a speed takes one of fps, mps,"
     " mph, km/h"),
    ("-300C", "temperature", None, "temperature below absolute zero"),
    ("5", "temperature", U.Inch, "Unit.Inch is not a unit of temperature"),
    ("5", "length", None, "unknown quantity 'length'"),
])
def test_refusals_name_the_units_accepted(parse, text, quantity, default, message):
    with pytest.raises(ValueError) as refused:
        parse(text, quantity, default)
    assert message in str(refused.value)
    assert "\n" not in str(refused.value)


@pytest.mark.parametrize("text, plausible, message", [
    ("59", AIR, "a bare 59 is read as 59 °C, outside the plausible -90 to 57 °C: for 59 °F write"
     " 59F"),
    ("300", AIR, "for 300 K write 300K"),
    ("-100", AIR, "for -100 °F write -100F"),
    ("29.92", STATION, "a bare 29.92 is read as 29.92 hPa, outside the plausible 300 to 1100 hPa:"
     " for 29.92 inHg write 29.92inHg"),
    # Either unit makes it air: both are said.
    ("14.7", STATION, "for 14.7 inHg write 14.7inHg or for 14.7 psi write 14.7psi"),
    ("1.013", STATION, "for 1.013 bar write 1.013bar"),
    ("2000", STATION, "give its unit, one of hPa, inHg, mmHg, psi, bar"),
])
def test_an_implausible_bare_number_says_the_unit_to_write(parse, text, plausible, message):
    default = plausible[0].unit
    with pytest.raises(ValueError) as refused:
        parse(text, default.dimension, default, plausible=plausible)
    assert message in str(refused.value)


@pytest.mark.parametrize("text, plausible, value", [
    ("57", AIR, q.Temperature(57, U.Celsius)),  # the bounds are plausible
    ("-90", AIR, q.Temperature(-90, U.Celsius)),
    ("59F", AIR, q.Temperature(59, U.Fahrenheit)),
    ("59C", AIR, q.Temperature(59, U.Celsius)),  # its unit given: taken as typed
    ("760", STATION, q.Pressure(760, U.hPa)),
    ("29.92inHg", STATION, q.Pressure(29.92, U.inHg)),
    ("200hPa", STATION, q.Pressure(200, U.hPa)),
])
def test_a_plausible_or_typed_value_is_taken(parse, text, plausible, value):
    default = plausible[0].unit
    read = parse(text, default.dimension, default, plausible=plausible)
    assert read == value and read.unit is value.unit
