"""The trelix command: range table of a rifle shot, computed by trelix_engine.

The shot is described with py_orbitalquarry objects; the engine reads it
through the C-API table of py_orbitalquarry_exts.bind, zeroes the rifle,
integrates the trajectory natively and hands the rows back as
Distance/Angular/Vector values.

Default shot: .308 Winchester, 175 gr bullet on G7 (BC 0.243), 2600 ft/s at
15 °C powder temperature, 1:10 in twist, 1.5 in sight height, 100 yd zero,
ICAO standard atmosphere, 10 mph full-value wind from the left, latitude
45° N firing east.

    trelix
    trelix --zero 200 --wind 5 --wind-direction 270
    trelix --altitude 5000 --temperature -5 --plot shot.png
    trelix --look-angle 20 --csv dope.csv
    trelix --monte-carlo 100000 --target 12 --target-distance 800

Angles are shown in MOA and in milliradians (mrad, what most scopes dial);
--angle-unit mil shows NATO mils (1/6400 turn) instead. Rows of an inclined
shot are keyed by the distance along the line of sight, as a rangefinder
reads it, unless --rows-by horizontal asks for the horizontal distance.

With --monte-carlo N the rifle is dialled for the target distance and held
off for the nominal wind; N shots with spreads in muzzle velocity, BC, wind
and range give the hit probability on the target (and, with --plot, the
impacts with the target and their 50 % and 90 % ellipses).
"""

import argparse
import csv
import math
import os
import sys
import time
from collections.abc import Sequence

from py_orbitalquarry import (
    Ammo,
    Angular,
    Atmo,
    Config,
    Distance,
    DragModel,
    Pressure,
    Shot,
    TableG1,
    TableG7,
    Temperature,
    Unit,
    Velocity,
    Weapon,
    Wind,
)

import trelix_engine

PROG = "trelix"
SHOT_NAME = ".308 Winchester 175 gr"
TABLES = {"G1": TableG1, "G7": TableG7}
# Second angular unit of the table: label and unit.
ANGLE_UNITS = {"mrad": Unit.MRad, "mil": Unit.Mil}


# ---- Options -------------------------------------------------------------------------


def _number(kind, low=None, high=None, low_open=False):
    """argparse type: a float within [low, high] (low excluded if low_open)."""

    def convert(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
        if not math.isfinite(value):
            raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
        if low is not None and (value < low or (low_open and value == low)):
            bound = "greater than" if low_open else "at least"
            raise argparse.ArgumentTypeError(f"{kind} must be {bound} {low:g}, got {value:g}")
        if high is not None and value > high:
            raise argparse.ArgumentTypeError(f"{kind} must be at most {high:g}, got {value:g}")
        return value

    return convert


def make_parser():
    """The command's options; the documentation site's page of the command
    is generated from this parser."""
    parser = argparse.ArgumentParser(
        prog=PROG,
        description=f"Range table of a rifle shot (default: {SHOT_NAME} on G7) "
        "computed by trelix_engine.",
    )
    load = parser.add_argument_group("cartridge and rifle")
    load.add_argument("--velocity", type=_number("muzzle velocity", 0, low_open=True),
                      default=2600.0, metavar="FPS",
                      help="muzzle velocity at the reference powder temperature (default 2600)")
    load.add_argument("--drag-model", choices=sorted(TABLES), default="G7", type=str.upper,
                      help="standard drag table (default G7)")
    load.add_argument("--bc", type=_number("ballistic coefficient", 0, low_open=True),
                      default=0.243, help="ballistic coefficient for the drag table (default 0.243)")
    load.add_argument("--weight", type=_number("bullet weight", 0, low_open=True), default=175.0,
                      metavar="GR", help="bullet weight in grains (default 175)")
    load.add_argument("--diameter", type=_number("bullet diameter", 0, low_open=True),
                      default=0.308, metavar="IN", help="bullet diameter (default 0.308)")
    load.add_argument("--length", type=_number("bullet length", 0), default=1.24, metavar="IN",
                      help="bullet length, for the stability estimate (default 1.24)")
    load.add_argument("--twist", type=_number("twist"), default=10.0, metavar="IN",
                      help="inches per turn, negative for a left-hand twist, 0 for unknown "
                      "(default 10)")
    load.add_argument("--sight-height", type=_number("sight height", 0), default=1.5,
                      metavar="IN", help="sight above the bore (default 1.5)")
    load.add_argument("--powder-temp", type=_number("powder temperature", -60, 80), default=15.0,
                      metavar="C", help="powder temperature (default 15, the reference)")
    load.add_argument("--powder-sensitivity", type=_number("powder sensitivity", 0, 20),
                      default=0.0, metavar="PCT",
                      help="velocity change in %% per 15 °C away from 15 °C (default 0: off)")

    aim = parser.add_argument_group("zero and aiming")
    aim.add_argument("--zero", type=_number("zero distance", 0, low_open=True), default=100.0,
                     metavar="YD", help="zero distance (default 100)")
    aim.add_argument("--look-angle", type=_number("look angle", -60, 60), default=0.0,
                     metavar="DEG", help="uphill (+) or downhill (-) line of sight (default 0)")
    aim.add_argument("--cant", type=_number("cant", -45, 45), default=0.0, metavar="DEG",
                     help="rifle cant, clockwise positive (default 0)")

    air = parser.add_argument_group("atmosphere (ICAO standard unless given)")
    air.add_argument("--altitude", type=_number("altitude", -1000, 30000), default=0.0,
                     metavar="FT", help="altitude of the shooting site (default 0)")
    air.add_argument("--temperature", type=_number("temperature", -60, 60), metavar="C",
                     help="air temperature (default: ICAO at the altitude)")
    air.add_argument("--pressure", type=_number("pressure", 300, 1100), metavar="HPA",
                     help="station pressure (default: ICAO at the altitude)")
    air.add_argument("--humidity", type=_number("humidity", 0, 100), default=0.0, metavar="PCT",
                     help="relative humidity (default 0)")

    wind = parser.add_argument_group("wind and Earth")
    wind.add_argument("--wind", type=_number("wind speed", 0, 100), default=10.0, metavar="MPH",
                      help="wind speed, 0 for calm (default 10)")
    wind.add_argument("--wind-direction", type=_number("wind direction", -360, 360),
                      default=90.0, metavar="DEG",
                      help="where the wind blows from: 0 behind the shooter (tail wind), "
                      "90 from the left (full value), 180 head wind, 270 from the right "
                      "(default 90)")
    wind.add_argument("--latitude", type=_number("latitude", -90, 90), default=45.0,
                      metavar="DEG", help="latitude, negative south (default 45)")
    wind.add_argument("--azimuth", type=_number("azimuth", -360, 360), default=90.0,
                      metavar="DEG", help="direction of fire, clockwise from north "
                      "(default 90: east)")
    wind.add_argument("--no-coriolis", action="store_true",
                      help="ignore the Earth's rotation")

    out = parser.add_argument_group("output")
    out.add_argument("--max-range", type=_number("maximum range", 0, 5000, low_open=True),
                     default=1000.0, metavar="YD", help="last row of the table (default 1000)")
    out.add_argument("--step", type=_number("table step", 1, 5000), default=100.0, metavar="YD",
                     help="distance between rows (default 100)")
    out.add_argument("--angle-unit", choices=sorted(ANGLE_UNITS), default="mrad",
                     help="angular unit shown beside MOA: mrad (milliradian, default) or mil "
                     "(NATO, 1/6400 turn)")
    out.add_argument("--rows-by", choices=["los", "horizontal"], default="los",
                     help="distance that keys the rows of an inclined shot: los (along the "
                     "line of sight, as a rangefinder reads it; default) or horizontal")
    out.add_argument("--csv", metavar="FILE.csv",
                     help="also write the table as CSV (a dope card), one header row naming "
                     "each column and its unit")
    out.add_argument("--plot", metavar="FILE.png",
                     help="also draw drop and windage against range into this PNG file")
    mc = parser.add_argument_group("hit probability (Monte Carlo)")
    mc.add_argument("--monte-carlo", type=int, metavar="N",
                    help="fly N shots with the spreads below and print the hit probability")
    mc.add_argument("--target", type=_number("target size", 0, low_open=True), default=10.0,
                    metavar="IN", help="diameter of a round target (default 10)")
    mc.add_argument("--target-rect", type=_number("target size", 0, low_open=True), nargs=2,
                    metavar=("WIDTH", "HEIGHT"), help="a rectangular target instead, inches")
    mc.add_argument("--target-distance", type=_number("target distance", 0, 5000, low_open=True),
                    metavar="YD", help="target distance (default: --max-range)")
    mc.add_argument("--sd-velocity", type=_number("velocity spread", 0), default=10.0,
                    metavar="FPS", help="muzzle velocity spread, one standard deviation "
                    "(default 10)")
    mc.add_argument("--sd-bc", type=_number("BC spread", 0), default=0.003,
                    help="ballistic coefficient spread (default 0.003)")
    mc.add_argument("--sd-wind", type=_number("wind speed spread", 0), default=2.0,
                    metavar="MPH", help="wind speed spread (default 2)")
    mc.add_argument("--sd-wind-direction", type=_number("wind direction spread", 0),
                    default=15.0, metavar="DEG", help="wind direction spread (default 15)")
    mc.add_argument("--sd-range", type=_number("range spread", 0), default=0.0, metavar="YD",
                    help="range estimation spread (default 0: a laser rangefinder)")
    mc.add_argument("--seed", type=int, default=1, help="random seed (default 1)")

    return parser


def parse_args(argv):
    parser = make_parser()
    args = parser.parse_args(argv)
    if args.step > args.max_range:
        parser.error(f"--step {args.step:g} is larger than --max-range {args.max_range:g}")
    if args.plot is not None and not args.plot.lower().endswith(".png"):
        parser.error(f"--plot expects a .png file name, got {args.plot!r}")
    if args.monte_carlo is not None and args.monte_carlo < 1:
        parser.error(f"--monte-carlo expects a number of shots >= 1, got {args.monte_carlo}")
    if args.target_distance is None:
        args.target_distance = args.max_range
    return args


# ---- The shot ------------------------------------------------------------------------


def build_shot(args):
    dm = DragModel(args.bc, TABLES[args.drag_model], weight=args.weight,
                   diameter=args.diameter, length=args.length)
    ammo = Ammo(
        dm,
        Velocity(args.velocity, Unit.FPS),
        powder_temp=Temperature(15.0, Unit.Celsius),
        temp_modifier=args.powder_sensitivity / 100.0,
        use_powder_sensitivity=args.powder_sensitivity > 0.0,
    )
    weapon = Weapon(sight_height=Distance(args.sight_height, Unit.Inch),
                    twist=Distance(args.twist, Unit.Inch))
    atmo = Atmo(
        altitude=Distance(args.altitude, Unit.Foot),
        pressure=Pressure(args.pressure, Unit.hPa) if args.pressure is not None else None,
        temperature=(Temperature(args.temperature, Unit.Celsius)
                     if args.temperature is not None else None),
        humidity=args.humidity / 100.0,
        powder_temp=Temperature(args.powder_temp, Unit.Celsius),
    )
    winds = None
    # A calm wind still gives the Monte Carlo run a wind to vary.
    if args.wind > 0.0 or args.monte_carlo is not None:
        winds = [Wind(Velocity(args.wind, Unit.MPH), Angular(args.wind_direction, Unit.Degree))]
    return Shot(
        weapon,
        ammo,
        atmo=atmo,
        winds=winds,
        look_angle=Angular(args.look_angle, Unit.Degree),
        cant_angle=Angular(args.cant, Unit.Degree),
        latitude=None if args.no_coriolis else Angular(args.latitude, Unit.Degree),
        azimuth=None if args.no_coriolis else Angular(args.azimuth, Unit.Degree),
    )


def raise_above_sight(shot, elevation=None):
    """What the scope dials: the barrel's raise above the line of sight
    (the barrel elevation less the look angle)."""
    elevation = shot.barrel_elevation if elevation is None else elevation
    return Angular(elevation._rad - shot.look_angle._rad, Unit.Radian)


def describe(args, shot, result):
    dm = shot.ammo.dm
    mv = result["muzzle_velocity"]
    hand = "right-hand" if args.twist > 0 else "left-hand" if args.twist < 0 else "unknown"
    atmo = shot.atmo
    raise_ = raise_above_sight(shot, result["barrel_elevation"])
    standard = args.temperature is None and args.pressure is None and args.humidity == 0.0
    lines = [
        f"{SHOT_NAME}" if (args.drag_model, args.bc, args.weight) == ("G7", 0.243, 175.0)
        else f"Custom load, {args.weight:g} gr bullet",
        f"  bullet {dm.weight.get_in(Unit.Grain):g} gr, {args.diameter:g} in x {args.length:g} in,"
        f" {args.drag_model} BC {dm.BC:g}",
        f"  muzzle velocity {mv:.0f} ft/s at {args.powder_temp:g} °C powder temperature"
        + (f" ({args.velocity:g} ft/s at 15 °C)" if abs(mv - args.velocity) > 0.05 else ""),
        f"  twist 1:{abs(args.twist):g} in ({hand}), sight height {args.sight_height:g} in,"
        f" gyroscopic stability {result['stability_coefficient']:.2f}",
        f"  zero {args.zero:g} yd: barrel elevation {raise_.get_in(Unit.MOA):.2f} MOA"
        f" ({raise_.get_in(ANGLE_UNITS[args.angle_unit]):.3f} {args.angle_unit})"
        + (" above the line of sight" if args.look_angle else ""),
        f"  atmosphere{' ICAO standard' if standard else ''}: {atmo.altitude.get_in(Unit.Foot):g} ft,"
        f" {atmo.temperature.get_in(Unit.Celsius):.1f} °C,"
        f" {atmo.pressure.get_in(Unit.hPa):.2f} hPa, humidity {args.humidity:g} %",
    ]
    if args.wind > 0.0:
        lines.append(f"  wind {args.wind:g} mph from {wind_side(args.wind_direction)}")
    else:
        lines.append("  no wind")
    if args.no_coriolis:
        lines.append("  Earth's rotation ignored")
    else:
        hemisphere = "N" if args.latitude >= 0 else "S"
        lines.append(f"  latitude {abs(args.latitude):g}° {hemisphere},"
                     f" firing at azimuth {args.azimuth:g}°")
    if args.look_angle or args.cant:
        lines.append(f"  look angle {args.look_angle:g}°, cant {args.cant:g}°")
    if args.look_angle:
        lines.append("  rows by " + ("line-of-sight distance (as a rangefinder reads it)"
                                     if args.rows_by == "los" else "horizontal distance"))
    return "\n".join(lines)


def wind_side(degrees):
    named = {0: "behind (tail wind)", 90: "the left (full value)", 180: "ahead (head wind)",
             270: "the right (full value)"}
    key = round(degrees % 360.0, 6)
    return named.get(key, f"{key:g}° (0 tail, 90 left, 180 head, 270 right)")


def _fixed(value, width, decimals):
    # Rounded before formatting so that a tiny negative number prints as 0.
    return f"{round(value, decimals) + 0.0:{width}.{decimals}f}"


def columns(args):
    """The table's columns: (title, unit, width, decimals, value of a row)."""
    angle = ANGLE_UNITS[args.angle_unit]
    if not args.look_angle:
        range_title, range_key = "Range", "distance"
    elif args.rows_by == "los":
        range_title, range_key = "LOS", "los_distance"
    else:
        range_title, range_key = "Horiz", "distance"
    return [
        (range_title, "yd", 6, 0, lambda r: r[range_key].get_in(Unit.Yard)),
        ("Drop", "in", 8, 2, lambda r: r["drop"].get_in(Unit.Inch)),
        ("Drop", "MOA", 7, 2, lambda r: r["drop_angle"].get_in(Unit.MOA)),
        ("Drop", args.angle_unit, 6, 2, lambda r: r["drop_angle"].get_in(angle)),
        ("Windage", "in", 8, 2, lambda r: r["windage"].get_in(Unit.Inch)),
        ("Windage", "MOA", 7, 2, lambda r: r["windage_angle"].get_in(Unit.MOA)),
        ("Windage", args.angle_unit, 7, 2, lambda r: r["windage_angle"].get_in(angle)),
        ("Spin", "in", 5, 1, lambda r: r["spin_drift"].get_in(Unit.Inch)),
        ("Velocity", "ft/s", 8, 0, lambda r: r["speed"]),
        ("Mach", "", 5, 2, lambda r: r["mach"]),
        ("Energy", "ft-lb", 6, 0, lambda r: r["energy"]),
        ("Time", "s", 6, 3, lambda r: r["time"]),
    ]


def table(rows, args):
    cols = columns(args)
    header = (" ".join(f"{title:>{width}}" for title, _, width, _, _ in cols) + "\n"
              + " ".join(f"{unit:>{width}}" for _, unit, width, _, _ in cols))
    lines = [header, "-" * len(header.splitlines()[0])]
    for row in rows:
        lines.append(" ".join(_fixed(value(row), width, decimals)
                              for _, _, width, decimals, value in cols))
    return "\n".join(lines)


def write_csv(path, rows, args):
    """The table as a dope card: a header row "Title (unit)", then the
    table's rounded values."""
    cols = columns(args)
    try:
        with open(path, "w", newline="", encoding="utf-8") as handle:
            writer = csv.writer(handle)
            writer.writerow([f"{title} ({unit})" if unit else title
                             for title, unit, _, _, _ in cols])
            for row in rows:
                writer.writerow([_fixed(value(row), 0, decimals)
                                 for _, _, _, decimals, value in cols])
    except OSError as error:
        raise SystemExit(f"{PROG}: error: cannot write {path}: {error.strerror}") from None


def rows_along_line_of_sight(engine, shot, config, yards):
    """Rows where the distance along the line of sight takes the values
    `yards`. The engine keys rows by horizontal distance; a few Newton steps
    on the trajectory's slope find the horizontal distance of each (the
    muzzle row stays at the muzzle)."""
    look = shot.look_angle._rad
    targets = [Distance(y, Unit.Yard)._feet for y in yards]
    xs = [t * math.cos(look) for t in targets]
    for _ in range(20):
        rows = engine.trajectory(shot, config, [Distance(x, Unit.Foot) for x in xs])
        worst = 0.0
        for i, (target, row) in enumerate(zip(targets, rows["rows"])):
            if target == 0.0:
                continue
            miss = target - row["los_distance"]._feet
            slope = row["velocity"].y / row["velocity"].x
            xs[i] = max(0.0, xs[i] + miss / (math.cos(look) + slope * math.sin(look)))
            worst = max(worst, abs(miss))
        if worst < 1e-6:
            return rows
    raise ValueError("no row found along the line of sight")


def _pyplot():
    try:
        import matplotlib
    except ImportError:
        raise SystemExit(f"{PROG}: error: --plot needs matplotlib (pip install "
                         "'trelix-engine[plot]')") from None
    matplotlib.use("Agg")
    from matplotlib import patches, pyplot

    return pyplot, patches


def _save(figure, path, pyplot):
    figure.tight_layout()
    try:
        figure.savefig(path, dpi=110)
    except OSError as error:
        raise SystemExit(f"{PROG}: error: cannot write {path}: {error.strerror}") from None
    finally:
        pyplot.close(figure)


def plot(path, engine, shot, config, args):
    pyplot, _ = _pyplot()

    count = 200
    ranges = [Distance(args.max_range * i / count, Unit.Yard) for i in range(count + 1)]
    rows = engine.trajectory(shot, config, ranges)["rows"]
    yards = [row["distance"].get_in(Unit.Yard) for row in rows]
    figure, (upper, lower) = pyplot.subplots(2, 1, sharex=True, figsize=(8, 6.5))
    upper.plot(yards, [row["drop"].get_in(Unit.Inch) for row in rows], color="tab:blue")
    upper.axhline(0.0, color="grey", linewidth=0.8)
    upper.set_ylabel("drop (in)")
    upper.set_title(f"{SHOT_NAME if args.drag_model == 'G7' else 'Shot'}: zero {args.zero:g} yd,"
                    f" wind {args.wind:g} mph")
    lower.plot(yards, [row["windage"].get_in(Unit.Inch) for row in rows], color="tab:red",
               label="windage (spin drift included)")
    lower.plot(yards, [row["spin_drift"].get_in(Unit.Inch) for row in rows], color="tab:orange",
               linestyle="--", label="spin drift")
    lower.axhline(0.0, color="grey", linewidth=0.8)
    lower.set_ylabel("windage (in, + right)")
    lower.set_xlabel("range (yd)")
    lower.legend(loc="upper left")
    for axes in (upper, lower):
        axes.grid(True, alpha=0.3)
    _save(figure, path, pyplot)


# ---- Hit probability ----------------------------------------------------------------


class ProgressBar:
    """Progress of a long run on standard error, shown once it has taken
    more than a second."""

    def __init__(self, total, stream=None, delay=1.0):
        self.total = total
        self.stream = stream if stream is not None else sys.stderr
        self.delay = delay
        self.start = time.monotonic()
        self.shown = False

    def __call__(self, done):
        elapsed = time.monotonic() - self.start
        if not self.shown and elapsed < self.delay:
            return
        self.shown = True
        width = 30
        filled = width * done // self.total
        rate = done / elapsed if elapsed > 0 else 0.0
        self.stream.write(f"\r  [{'#' * filled}{'.' * (width - filled)}] {done}/{self.total}"
                          f" shots, {rate:,.0f}/s")
        self.stream.flush()

    def close(self):
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def spreads(args):
    return {
        "muzzle_velocity": Velocity(args.sd_velocity, Unit.FPS),
        "bc": args.sd_bc,
        "wind_speed": Velocity(args.sd_wind, Unit.MPH),
        "wind_direction": Angular(args.sd_wind_direction, Unit.Degree),
        "range": Distance(args.sd_range, Unit.Yard),
    }


def target_text(args):
    if args.target_rect:
        return f"{args.target_rect[0]:g} x {args.target_rect[1]:g} in rectangle"
    return f"{args.target:g} in circle"


def hit_probability(engine, shot, config, args):
    """Dials the elevation for the target, holds off for the nominal wind
    and drift, and flies --monte-carlo shots at it. Returns the result,
    the hold (windage, height) in inches and the elevation dialled up from
    the zero the shot holds on entry."""
    distance = Distance(args.target_distance, Unit.Yard)
    zero_raise = raise_above_sight(shot)
    shot.barrel_elevation = engine.zero_elevation(shot, config, distance)
    dial = Angular(raise_above_sight(shot)._rad - zero_raise._rad, Unit.Radian)
    along = Distance(distance.get_in(Unit.Foot) * math.cos(shot.look_angle.get_in(Unit.Radian)),
                     Unit.Foot)
    nominal = engine.trajectory(shot, config, [along])["rows"][0]
    hold = (nominal["windage"], nominal["drop"])
    if args.target_rect:
        target = (Distance(args.target_rect[0], Unit.Inch), Distance(args.target_rect[1], Unit.Inch))
    else:
        target = Distance(args.target, Unit.Inch)
    bar = ProgressBar(args.monte_carlo)
    try:
        result = engine.monte_carlo(shot, config, distance, args.monte_carlo, spreads(args),
                                    args.seed, target=target, target_center=hold, progress=bar)
    finally:
        bar.close()
    return result, (hold[0].get_in(Unit.Inch), hold[1].get_in(Unit.Inch)), dial


def describe_hits(args, result, hold, dial):
    mean, spread = result["mean"], result["spread"]
    low, high = result["confidence_interval"]
    mrad = 1000.0 / (args.target_distance * 36.0)  # mrad per inch at the target

    def offset(inches):
        return f"{inches:+.2f} in ({inches * mrad:+.2f} mrad)"

    lines = [
        f"Hit probability: {result['n']} shots at {args.target_distance:g} yd on a"
        f" {target_text(args)} (seed {result['seed']})",
        f"  spreads (1 sd): muzzle velocity {args.sd_velocity:g} ft/s, BC {args.sd_bc:g},"
        f" wind {args.sd_wind:g} mph and {args.sd_wind_direction:g}°,"
        f" range {args.sd_range:g} yd",
        f"  elevation dialled for {args.target_distance:g} yd:"
        f" {dial.get_in(Unit.MOA):.2f} MOA ({dial.get_in(ANGLE_UNITS[args.angle_unit]):.2f}"
        f" {args.angle_unit}) up from the {args.zero:g} yd zero;"
        f" held {abs(hold[0]):.2f} in ({abs(hold[0]) * mrad:.2f} mrad)"
        f" {'left' if hold[0] > 0 else 'right'} for the nominal wind and drift",
        f"  mean impact from the centre: windage"
        f" {offset(mean['windage'].get_in(Unit.Inch) - hold[0])},"
        f" height {offset(mean['height'].get_in(Unit.Inch) - hold[1])}",
        f"  spread (1 sd): windage {spread['windage'].get_in(Unit.Inch):.2f} in,"
        f" height {spread['height'].get_in(Unit.Inch):.2f} in",
        f"  hit probability {100.0 * result['hit_probability']:.1f} %"
        f" (95 % confidence {100.0 * low:.1f}-{100.0 * high:.1f} %)",
    ]
    if result["failures"]:
        lines.append(f"  {result['failures']} shots could not reach the target (counted as misses)")
    return "\n".join(lines)


def ellipse(mean, covariance, probability):
    """Width, height and angle (degrees) of the ellipse of a normal
    distribution that holds `probability` of it."""
    import numpy

    values, vectors = numpy.linalg.eigh(numpy.asarray(covariance))
    scale = math.sqrt(-2.0 * math.log(1.0 - probability))
    width, height = (2.0 * scale * math.sqrt(max(v, 0.0)) for v in values)
    angle = math.degrees(math.atan2(vectors[1, 0], vectors[0, 0]))
    return width, height, angle


def plot_hits(path, args, result, hold):
    pyplot, patches = _pyplot()
    import numpy

    x = numpy.asarray(result["windage_in"]) - hold[0]
    y = numpy.asarray(result["height_in"]) - hold[1]
    figure, axes = pyplot.subplots(figsize=(7, 7))
    shown = slice(None, 20000)  # enough points to see the spread
    axes.scatter(x[shown], y[shown], s=2, alpha=0.3, color="tab:blue", label="impacts")
    if args.target_rect:
        w, h = args.target_rect
        axes.add_patch(patches.Rectangle((-w / 2, -h / 2), w, h, fill=False, color="black",
                                         linewidth=1.5, label="target"))
    else:
        axes.add_patch(patches.Circle((0, 0), args.target / 2, fill=False, color="black",
                                      linewidth=1.5, label="target"))
    centre = (numpy.nanmean(x), numpy.nanmean(y))
    for probability, colour in ((0.5, "tab:orange"), (0.9, "tab:red")):
        width, height, angle = ellipse(centre, result["covariance_in2"], probability)
        axes.add_patch(patches.Ellipse(centre, width, height, angle=angle, fill=False,
                                       color=colour, linewidth=1.5,
                                       label=f"{probability:.0%} ellipse"))
    axes.set_aspect("equal")
    axes.autoscale()
    axes.set_xlabel("windage from the target centre (in, + right)")
    axes.set_ylabel("height from the target centre (in, + up)")
    axes.set_title(f"{result['n']} shots at {args.target_distance:g} yd: hit probability"
                   f" {100.0 * result['hit_probability']:.1f} %")
    axes.grid(True, alpha=0.3)
    axes.legend(loc="upper right")
    _save(figure, path, pyplot)


# ---- Main ----------------------------------------------------------------------------


def main(argv: Sequence[str] | None = None) -> int:
    """The trelix command; returns its exit status (2 for a bad option, 1 for a
    shot that cannot be computed, 130 after Ctrl-C)."""
    args = parse_args(argv)
    engine = trelix_engine
    config = Config()
    try:
        shot = build_shot(args)
        shot.barrel_elevation = engine.zero_elevation(shot, config, Distance(args.zero, Unit.Yard))
        count = int(math.floor(args.max_range / args.step + 1e-9))
        yards = [i * args.step for i in range(count + 1)]
        if args.look_angle and args.rows_by == "los":
            result = rows_along_line_of_sight(engine, shot, config, yards)
        else:
            result = engine.trajectory(shot, config, [Distance(y, Unit.Yard) for y in yards])
        print(describe(args, shot, result))
        print()
        print(table(result["rows"], args))
        if args.csv is not None:
            write_csv(args.csv, result["rows"], args)
            print(f"\ncsv written to {args.csv}")
        if args.monte_carlo is not None:
            hits, hold, dial = hit_probability(engine, shot, config, args)
            print()
            print(describe_hits(args, hits, hold, dial))
            if args.plot is not None:
                plot_hits(args.plot, args, hits, hold)
                print(f"\nplot of the impacts written to {args.plot}")
        elif args.plot is not None:
            plot(args.plot, engine, shot, config, args)
            print(f"\nplot written to {args.plot}")
    except (ValueError, TypeError, ArithmeticError, AttributeError, MemoryError) as error:
        print(f"{PROG}: error: this shot cannot be computed: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # Ctrl-C is a shooter's way to stop a long run, not a fault: no traceback.
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (trelix | head): stop quietly, and leave Python
        # nothing to flush into the closed pipe at exit. 141 as after SIGPIPE.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    return 0


if __name__ == "__main__":
    sys.exit(main())
