"""Truing: the muzzle velocity and the drag fitted to what the rifle did.

A dope card is only as good as its muzzle velocity and its drag curve.
`true_shot()` fits the muzzle velocity, a drag scale per Mach band, or both,
to observations (`Observation`: a distance and the come-up dialled there,
or the drop seen there, and optionally the time of flight), each in its own
conditions where they differ from the shot's, and returns a `Truing`: the
fitted values, each observation's residual and the trued shot.

How a band's scale changes the drag: the shot's drag model is a table of
Mach numbers and drag coefficients, through which the engine draws a
monotone cubic curve. A band's scale multiplies the drag coefficient of
every point of the table whose Mach number lies in the band (from the
band's lower breakpoint, included, up to its upper one, excluded). The
curve then is the band's scale times the shot's own curve inside each
band, but for the table segments next to a breakpoint, where it passes
smoothly from one band's scale to the next (the curve's slopes at a point
take its neighbours: on the G7 table at Mach 1.2, from 1.125 to 1.25).
`drag_factor`, which every call
of the engine takes, multiplies the whole curve at every Mach number on top
of that: a fit with no breakpoints (one band) fits what drag_factor does.

Which bands are fitted: an observation belongs to the band of the bullet's
Mach number at its distance. Each band that holds an observation gets a
scale of its own. A band with none keeps scale 1 when the bullet reaches it
only after every observation (nothing was seen there: a curve trued at
600 yd stays as it was where the bullet is slower than at 600 yd); a band
the bullet crosses on its way to an observation, with none of its own,
shares the scale of the next slower band that has one (the observation
there saw it too).

The come-up of an observation is what the dope card's elevation column
prints: the correction dialled up from the zero (the trelix command's
"Elev"), with the rifle keeping the barrel elevation of its zero. The zero
is made once, in its own conditions (the `Zero`'s, else the shot's):
an observation's conditions change the flight, not the zero.
"""

from __future__ import annotations

import copy
import math
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Literal

from py_orbitalquarry import (Angular, Atmo, DragDataPoint, DragModel, Distance, Unit, Velocity,
                              make_data_points)

from . import _native, shooting
from .shooting import Zero

#: Mach numbers that divide the drag curve into bands, fastest first:
#: supersonic from Mach 1.2 up, transonic from 0.9 to 1.2, subsonic below 0.9.
DEFAULT_BREAKPOINTS: tuple[float, ...] = (1.2, 0.9)

#: The largest residual of a come-up (or of a drop, as the angle it
#: subtends) that a fit leaves before the observations are called
#: conflicting: one and a half clicks of 0.1 mrad, more than a reading error.
MAX_RESIDUAL: Angular = Angular(0.15, Unit.MRad)

#: The largest residual of a time of flight, in seconds, that a fit leaves.
MAX_TIME_RESIDUAL: float = 0.005

#: The muzzle velocity a fit may reach, as fractions of the shot's: a
#: chronograph reads within a few percent.
VELOCITY_BOUNDS: tuple[float, float] = (0.75, 1.25)

#: The drag scales a fit may reach: a drag curve of the bullet's kind is off
#: by some percent, not by a factor of two.
SCALE_BOUNDS: tuple[float, float] = (0.5, 2.0)

#: How far errors of MAX_RESIDUAL (MAX_TIME_RESIDUAL) in the observations
#: may move the fitted muzzle velocity (one standard deviation), as a
#: fraction of it, before the observations are said not to tell it.
MAX_VELOCITY_SPREAD: float = 0.10

#: How far they may move a fitted drag scale: an error of a click and a half
#: may not make the drag of a band half again as much, or half as much.
MAX_SCALE_SPREAD: float = 0.5

_FITS = ("velocity", "drag", "both")
_STEP = 1e-4  # of the fit's unknowns (the velocity as a fraction of the shot's), for derivatives


@dataclass(frozen=True)
class Observation:
    """What the rifle did at one distance.

    `distance`: along the line of sight (Distance, or feet), as the dope
    card's rows and a rangefinder give it. Then one of `come_up` (Angular,
    or radians: the elevation dialled up from the zero to hit there, the
    card's elevation correction) or `drop` (Distance, or feet: how far below
    the line of sight the bullet hit, the rifle on its zero), and optionally
    `time` (the time of flight, seconds); a time alone is an observation
    too. The conditions that differ from the shot's: `atmo` (a
    py_orbitalquarry Atmo, its powder temperature included), `look_angle`
    (Angular, or radians), `winds` (a sequence of Wind, empty for calm); None
    takes the shot's."""

    distance: Distance | float
    come_up: Angular | float | None = None
    drop: Distance | float | None = None
    time: float | None = None
    atmo: Atmo | None = None
    look_angle: Angular | float | None = None
    winds: Sequence[Any] | None = None

    def __post_init__(self):
        feet = shooting._feet(self.distance, "an observation's distance")
        if not (math.isfinite(feet) and feet > 0.0):
            raise ValueError(f"an observation's distance must be finite and > 0, got "
                             f"{self.distance!r}")
        if self.come_up is not None and self.drop is not None:
            raise ValueError("an observation gives its come-up or its drop, not both")
        if self.come_up is None and self.drop is None and self.time is None:
            raise ValueError("an observation gives a come-up, a drop or a time of flight")
        if self.come_up is not None:
            _finite(shooting._radians(self.come_up, "a come-up"), self.come_up, "a come-up")
        if self.drop is not None:
            _finite(shooting._feet(self.drop, "a drop"), self.drop, "a drop")
        if self.time is not None:
            if isinstance(self.time, bool) or not isinstance(self.time, (int, float)):
                raise TypeError(f"a time of flight must be a number (seconds), got "
                                f"{type(self.time).__name__}")
            if not (math.isfinite(self.time) and self.time > 0.0):
                raise ValueError(f"a time of flight must be finite and > 0, got {self.time!r}")
        if self.look_angle is not None:
            _finite(shooting._radians(self.look_angle, "a look angle"), self.look_angle,
                    "a look angle")


@dataclass(frozen=True)
class Prediction:
    """What a shot gives at an observation's distance and in its
    conditions (see predict()): the `come_up` (Angular, in the unit of the
    observation's come-up, else mrad), the `drop` below the line of sight
    (Distance, in the unit of the observation's drop, else inches), the
    `time` of flight (s) and the bullet's `mach` there."""

    come_up: Angular
    drop: Distance
    time: float
    mach: float


@dataclass(frozen=True)
class Residual:
    """How the trued shot misses one observation, as it minus the
    observation, in the observation's own units: `come_up` (Angular),
    `drop` (Distance), `time` (s), each None where the observation gives
    none; `mach`: the bullet's Mach number at the distance on the trued
    flight, `band`: the index of its band in Truing.bands."""

    observation: Observation
    come_up: Angular | None
    drop: Distance | None
    time: float | None
    mach: float
    band: int


@dataclass(frozen=True)
class DragBand:
    """One Mach band of the drag curve: from Mach `low` (included) up to
    `high` (excluded; inf for the fastest band), its `scale` (the drag
    coefficients of the table's points in the band are multiplied by it),
    `observations` (the indices of the observations the scale was fitted
    to; empty: kept at 1) and `spread` (how far errors of MAX_RESIDUAL in
    the observations would move the scale, one standard deviation; None
    when not fitted)."""

    low: float
    high: float
    scale: float
    observations: tuple[int, ...]
    spread: float | None

    def __str__(self):
        return _band_text(self.low, self.high)


@dataclass(frozen=True)
class Truing:
    """The result of true_shot().

    - `fit`: what was fitted ("velocity", "drag" or "both");
    - `muzzle_velocity`: the fitted muzzle velocity of the ammunition (its
      Ammo.mv: at its reference powder temperature when its powder
      sensitivity is on; the shot's when not fitted), in the unit of the
      shot's;
    - `velocity_spread`: how far errors of MAX_RESIDUAL in the observations
      would move it (one standard deviation; None when not fitted);
    - `bands`: the DragBand of each Mach band, fastest first;
    - `residuals`: one Residual per observation, in their order;
    - `shot`: the trued shot (a copy: the fitted muzzle velocity, a drag
      model with the scaled table, the barrel elevation of its zero), to be
      flown with `drag_factor` (the one given to true_shot(): trajectory(
      truing.shot, config, at, drag_factor=truing.drag_factor) is the trued
      card);
    - `zero`: the zero, as the fit made it (in the shot's air unless the
      Zero gave its own).
    """

    fit: str
    muzzle_velocity: Velocity
    velocity_spread: Velocity | None
    bands: tuple[DragBand, ...]
    residuals: tuple[Residual, ...]
    shot: Any
    drag_factor: float
    zero: Zero


# ---- Checks ------------------------------------------------------------------------


def _finite(number, given, what):
    if not math.isfinite(number):
        raise ValueError(f"{what} must be finite, got {given!r}")


def _bands_of(breakpoints):
    """[(low, high)] of the bands that `breakpoints` make, fastest first."""
    try:
        given = [float(b) for b in breakpoints]
    except (TypeError, ValueError):
        raise TypeError(f"breakpoints must be a sequence of Mach numbers, got "
                        f"{breakpoints!r}") from None
    for b in given:
        if not (math.isfinite(b) and b > 0.0):
            raise ValueError(f"breakpoints must be finite Mach numbers > 0, got {breakpoints!r}")
    points = sorted(set(given), reverse=True)
    if len(points) != len(given):
        raise ValueError(f"breakpoints must differ from each other, got {breakpoints!r}")
    edges = [math.inf, *points, 0.0]
    return [(edges[i + 1], edges[i]) for i in range(len(edges) - 1)]


def _band_index(bands, mach):
    for index, (low, high) in enumerate(bands):
        if low <= mach < high:
            return index
    return len(bands) - 1


def _zero_of(zero, shot):
    """The Zero the fit holds fixed: made in its own air, else the shot's."""
    if isinstance(zero, Zero):
        given = zero
    elif isinstance(zero, (Distance, int, float)) and not isinstance(zero, bool):
        given = Zero(zero)
    else:
        raise TypeError(f"zero must be a trelix_engine.Zero or a distance, got "
                        f"{type(zero).__name__}")
    if given.atmo is None:
        given = Zero(given.distance, given.look_angle, shot.atmo, given.cant)
    return given


# ---- Flights -----------------------------------------------------------------------


def scaled_table(table, breakpoints: Sequence[float], scales: Sequence[float]) -> list:
    """A drag table (DragDataPoint items, or what DragModel takes) with the
    drag coefficient of each point multiplied by the scale of its Mach band:
    `scales` has one scale per band that `breakpoints` make, fastest band
    first, and a point on a breakpoint belongs to the band above it. The
    points of a band with scale 1 are kept as they are."""
    bands = _bands_of(breakpoints)
    scales = [float(s) for s in scales]
    if len(scales) != len(bands):
        raise ValueError(f"{len(bands)} bands need {len(bands)} scales, got {len(scales)}")
    points = []
    for point in make_data_points(table):
        scale = scales[_band_index(bands, point.Mach)]
        points.append(point if scale == 1.0 else DragDataPoint(point.Mach, point.CD * scale))
    return points


def _trial_shot(shot, bands, velocity, scales):
    """A copy of `shot` with the muzzle velocity `velocity` (ft/s) and the
    drag of each band scaled by `scales`."""
    trial = copy.copy(shot)
    ammo = copy.copy(shot.ammo)
    if velocity != shot.ammo.mv._fps:
        ammo.mv = Velocity(velocity, Unit.FPS).convert(shot.ammo.mv.unit)
    if any(s != 1.0 for s in scales):
        dm = shot.ammo.dm
        table = scaled_table(dm.drag_table, [low for low, _ in bands[:-1]], scales)
        ammo.dm = DragModel(dm.BC, table, weight=dm.weight, diameter=dm.diameter,
                            length=dm.length)
    trial.ammo = ammo
    return trial


def _in_conditions(shot, observation):
    flown = copy.copy(shot)
    if observation.atmo is not None:
        flown.atmo = observation.atmo
    if observation.look_angle is not None:
        flown.look_angle = Angular(shooting._radians(observation.look_angle), Unit.Radian)
    if observation.winds is not None:
        flown.winds = tuple(observation.winds)
    return flown


def _conditions_key(observation):
    look = (None if observation.look_angle is None
            else shooting._radians(observation.look_angle))
    return (id(observation.atmo) if observation.atmo is not None else None, look,
            id(observation.winds) if observation.winds is not None else None)


_ROW_FIELDS = ("los_distance", "drop", "drop_angle", "time", "mach")


def _fly(shot, config, zero, observations, drag_factor):
    """Each observation's row on `shot` in the observation's conditions, the
    rifle on `zero`: one flight per set of conditions. The zero is made in
    its own conditions on the shot (its wind, its Earth), whatever the
    observation's."""
    elevations = {}
    groups = {}
    for index, observation in enumerate(observations):
        groups.setdefault(_conditions_key(observation), []).append(index)
    rows = [None] * len(observations)
    for indices in groups.values():
        flown = _in_conditions(shot, observations[indices[0]])
        look = flown.look_angle._rad
        if look not in elevations:
            aimed = copy.copy(shot)
            aimed.look_angle = flown.look_angle
            elevations[look] = shooting.elevation_for_zero(aimed, config, zero, drag_factor)
        flown.barrel_elevation = elevations[look]
        # Rows as the dope card keys them: along an inclined line of sight.
        key = shooting.LOS_KEY if look else "position.x"
        at = [observations[i].distance for i in indices]
        result = shooting.trajectory(flown, config, at, key=key, drag_factor=drag_factor,
                                     fields=_ROW_FIELDS)
        for i, row in zip(indices, result["rows"]):
            rows[i] = row
    return rows


def _prediction(row, observation):
    angle_unit = (observation.come_up.unit if isinstance(observation.come_up, Angular)
                  else Unit.MRad)
    length_unit = observation.drop.unit if isinstance(observation.drop, Distance) else Unit.Inch
    return Prediction(Angular(-row["drop_angle"]._rad, Unit.Radian).convert(angle_unit),
                      Distance(-row["drop"]._feet, Unit.Foot).convert(length_unit),
                      row["time"], row["mach"])


def predict(shot, config, zero: Zero | Distance | float, observation: Observation,
            drag_factor: float = 1.0) -> Prediction:
    """What `shot` gives at `observation`'s distance, in its conditions, on
    a rifle zeroed at `zero` (a Zero, or its distance): the come-up, drop,
    time of flight and Mach number an observation of it would read (the
    observation's own come_up, drop and time are not used)."""
    _check_shot(shot, "predict")
    row = _fly(shot, config, _zero_of(zero, shot), [observation], drag_factor)[0]
    return _prediction(row, observation)


# ---- Solvers -----------------------------------------------------------------------


class _Unflown(Exception):
    """A trial value that the engine cannot fly (its ValueError is the
    argument): the bullet does not get there with it."""


def _solve(matrix, vector):
    """The solution of a small linear system (Gaussian elimination with
    partial pivoting), or None when it is singular."""
    n = len(vector)
    a = [list(row) + [vector[i]] for i, row in enumerate(matrix)]
    size = max((abs(a[i][j]) for i in range(n) for j in range(n)), default=0.0)
    if size == 0.0 or not math.isfinite(size):
        return None
    for col in range(n):
        pivot = max(range(col, n), key=lambda r: abs(a[r][col]))
        if abs(a[pivot][col]) <= 1e-13 * size:
            return None
        a[col], a[pivot] = a[pivot], a[col]
        for r in range(col + 1, n):
            f = a[r][col] / a[col][col]
            for c in range(col, n + 1):
                a[r][c] -= f * a[col][c]
    x = [0.0] * n
    for r in reversed(range(n)):
        x[r] = (a[r][n] - sum(a[r][c] * x[c] for c in range(r + 1, n))) / a[r][r]
    return x


def _normal(jacobian, k):
    return [[sum(row[i] * row[j] for row in jacobian) for j in range(k)] for i in range(k)]


def _brent(f, a, b, fa, fb, tolerance=1e-12, iterations=200):
    """A root of f in [a, b], where fa and fb differ in sign: Brent's method
    (inverse quadratic interpolation and secant steps, bisection when they
    do not gain)."""
    if fa == 0.0:
        return a
    if fb == 0.0:
        return b
    c, fc = a, fa
    d = e = b - a
    for _ in range(iterations):
        if fb * fc > 0.0:
            c, fc = a, fa
            d = e = b - a
        if abs(fc) < abs(fb):
            a, b, c = b, c, b
            fa, fb, fc = fb, fc, fb
        tol = 4.4e-16 * abs(b) + 0.5 * tolerance
        m = 0.5 * (c - b)
        if abs(m) <= tol or fb == 0.0:
            return b
        if abs(e) >= tol and abs(fa) > abs(fb):
            s = fb / fa
            if a == c:
                p, q = 2.0 * m * s, 1.0 - s
            else:
                q, r = fa / fc, fb / fc
                p = s * (2.0 * m * q * (q - r) - (b - a) * (r - 1.0))
                q = (q - 1.0) * (r - 1.0) * (s - 1.0)
            if p > 0.0:
                q = -q
            p = abs(p)
            if 2.0 * p < min(3.0 * m * q - abs(tol * q), abs(e * q)):
                e, d = d, p / q
            else:
                d = e = m
        else:
            d = e = m
        a, fa = b, fb
        b += d if abs(d) > tol else math.copysign(tol, m)
        fb = f(b)
    return b


# ---- The fit -----------------------------------------------------------------------


@dataclass
class _Problem:
    """What a fit varies and what it compares. The unknowns x are the
    muzzle velocity as a fraction of the shot's (when fitted) and then the
    band scales; residuals are in units of the largest ones allowed."""

    shot: Any
    config: Any
    zero: Zero
    observations: list[Observation]
    drag_factor: float
    bands: list[tuple[float, float]]
    fits_velocity: bool
    # For each band, the index of its scale among the unknowns (None: 1).
    scale_of_band: list[int | None]
    max_residual: float
    max_time_residual: float
    cache: dict = field(default_factory=dict)

    @property
    def unknowns(self):
        return int(self.fits_velocity) + len({i for i in self.scale_of_band if i is not None})

    def velocity(self, x):
        return self.shot.ammo.mv._fps * (x[0] if self.fits_velocity else 1.0)

    def scales(self, x):
        return [1.0 if i is None else x[i] for i in self.scale_of_band]

    def trued(self, x):
        return _trial_shot(self.shot, self.bands, self.velocity(x), self.scales(x))

    def rows(self, x):
        key = tuple(x)
        if key not in self.cache:
            try:
                self.cache[key] = _fly(self.trued(x), self.config, self.zero, self.observations,
                                       self.drag_factor)
            except ValueError as error:
                self.cache[key] = _Unflown(error)
        rows = self.cache[key]
        if isinstance(rows, _Unflown):
            raise rows
        return rows

    def residuals(self, x):
        out = []
        for observation, row in zip(self.observations, self.rows(x)):
            if observation.come_up is not None:
                observed = shooting._radians(observation.come_up)
                out.append((-row["drop_angle"]._rad - observed) / self.max_residual)
            elif observation.drop is not None:
                # A drop as the angle it subtends.
                observed = shooting._feet(observation.drop)
                out.append((-row["drop"]._feet - observed) / row["los_distance"]._feet
                           / self.max_residual)
            if observation.time is not None:
                out.append((row["time"] - observation.time) / self.max_time_residual)
        return out

    def jacobian(self, x, r, high):
        """Forward differences of the residuals (backward at an upper bound,
        or where the bullet no longer gets there a step ahead)."""
        columns = []
        for j in range(len(x)):
            for h in ((_STEP, -_STEP) if x[j] + _STEP <= high[j] else (-_STEP,)):
                moved = list(x)
                moved[j] += h
                try:
                    columns.append([(b - a) / h for a, b in zip(r, self.residuals(moved))])
                    break
                except _Unflown as unflown:
                    failed = unflown
            else:
                raise ValueError(f"the fit stops where the shot no longer flies: "
                                 f"{failed.args[0]}") from None
        return [[column[i] for column in columns] for i in range(len(r))]

    def names(self):
        """What each unknown is, in words."""
        names = ["the muzzle velocity"] if self.fits_velocity else []
        for index in sorted({i for i in self.scale_of_band if i is not None}):
            covered = [_band_text(*self.bands[b]) for b, i in enumerate(self.scale_of_band)
                       if i == index]
            names.append("the drag scale " + " and ".join(
                text if text.startswith("below") else "at " + text for text in covered))
        return names

    def values_text(self, x):
        parts = [_velocity_text(self.velocity(x), self.shot.ammo.mv.unit)] \
            if self.fits_velocity else []
        parts += [f"drag scale {x[j]:.4f}" for j in range(int(self.fits_velocity), len(x))]
        return ", ".join(parts)


def _scale_groups(band_count, observed, fit):
    """The index among the unknowns of each band's scale (None: kept at 1),
    from the bands that hold observations (see the module's description);
    the velocity, when fitted, is unknown 0."""
    if fit == "velocity":
        return [None] * band_count
    own = {band: int(fit == "both") + n for n, band in enumerate(sorted(observed))}
    groups = []
    for band in range(band_count):
        slower = [b for b in sorted(own) if b >= band]
        groups.append(own[slower[0]] if slower else None)
    return groups


def _spreads(problem, x, r, high):
    """How far errors of the largest residuals allowed in the observations
    move each unknown (one standard deviation: the square roots of the
    diagonal of (J^T J)^-1); inf for an unknown they do not tell."""
    k = len(x)
    normal = _normal(problem.jacobian(x, r, high), k)
    spreads = []
    for j in range(k):
        column = _solve(normal, [1.0 if i == j else 0.0 for i in range(k)])
        spreads.append(math.inf if column is None or not column[j] > 0.0
                       else math.sqrt(column[j]))
    return spreads


def _check_told(problem, x, r, high):
    """The spreads of the unknowns at x; ValueError when the observations do
    not tell one of them (see true_shot())."""
    spreads = _spreads(problem, x, r, high)
    for j, (name, spread) in enumerate(zip(problem.names(), spreads)):
        velocity = problem.fits_velocity and j == 0
        if spread <= (MAX_VELOCITY_SPREAD if velocity else MAX_SCALE_SPREAD):
            continue
        at = ", ".join(_distance_text(o) for o in problem.observations)
        if math.isinf(spread):
            told = f"do not tell {name} at all"
        else:
            told = (f"do not tell {name}: errors of {_limits_text(problem)} in them move it by "
                    + (f"{spread * 100.0:.0f} %" if velocity else f"{spread:.2f}"))
        if problem.unknowns == 1:
            advice = ("observe farther away, where it changes the come-up more, or add a time "
                      "of flight")
        elif velocity:
            advice = ("velocity and drag together need come-ups at two well-separated distances, "
                      "the farther one where the drag tells, or a time of flight")
        else:
            advice = ("observe deeper in that band, add a time of flight, or fit fewer bands "
                      "(breakpoints=())")
        raise ValueError(f"the observations at {at} {told}; {advice}")
    return spreads


def _fit_one(problem, low, high):
    """One unknown, one residual: Brent's method between the bounds. Returns
    (x, None), or (the bound, why) when the root lies beyond it."""
    def f(value):
        return problem.residuals([value])[0]

    ends = []
    for end in (low[0], high[0]):
        try:
            ends.append((end, f(end), "bound"))
        except _Unflown:
            # Nearest to the bound, the value where the bullet still gets there.
            good, bad = 1.0, end
            for _ in range(40):
                middle = 0.5 * (good + bad)
                try:
                    f(middle)
                    good = middle
                except _Unflown:
                    bad = middle
            ends.append((good, f(good), "short"))
    (a, fa, why_a), (b, fb, why_b) = ends
    if fa * fb > 0.0:
        # Both ends miss the same way: what is needed lies beyond the end
        # that misses less.
        end, why = (a, why_a) if abs(fa) < abs(fb) else (b, why_b)
        return [end], why
    return [_brent(f, a, b, fa, fb)], None


def _fit_many(problem, low, high, iterations=100):
    """Levenberg-Marquardt on forward-difference derivatives, every step held
    within the bounds. Returns x and the indices of the unknowns left on a
    bound."""
    x = [1.0] * problem.unknowns
    k = len(x)
    r = problem.residuals(x)
    cost = sum(v * v for v in r)
    damping = 1e-3
    for _ in range(iterations):
        if cost < 1e-20:
            break
        jacobian = problem.jacobian(x, r, high)
        normal = _normal(jacobian, k)
        gradient = [sum(row[i] * v for row, v in zip(jacobian, r)) for i in range(k)]
        moved = 0.0
        while damping < 1e12:
            damped = [[normal[i][j] * (1.0 + damping if i == j else 1.0) for j in range(k)]
                      for i in range(k)]
            step = _solve(damped, [-g for g in gradient])
            if step is not None:
                trial = [min(max(xi + si, lo), hi)
                         for xi, si, lo, hi in zip(x, step, low, high)]
                try:
                    trial_r = problem.residuals(trial)
                except _Unflown:
                    trial_r = None
                if trial_r is not None and sum(v * v for v in trial_r) < cost:
                    moved = max(abs(t - xi) for t, xi in zip(trial, x))
                    x, r, cost = trial, trial_r, sum(v * v for v in trial_r)
                    damping = max(damping / 10.0, 1e-12)
                    break
            damping *= 10.0
        if moved < 1e-12:
            break
    return x, [j for j in range(k) if x[j] in (low[j], high[j])]


def _fit(problem, bounds):
    """The unknowns of `problem` fitted as true_shot() says, and their spreads."""
    k = problem.unknowns
    low, high = bounds
    x0 = [1.0] * k
    r0 = problem.residuals(x0)
    names = problem.names()
    if len(r0) < k:
        advice = ["add a come-up at a well-separated distance or a time of flight"]
        if len(problem.bands) > 1 and k - int(problem.fits_velocity) > 1:
            advice.append("fit fewer bands (breakpoints=())")
        if problem.fits_velocity:
            advice.append("fit the velocity or the drag alone")
        raise ValueError(
            f"{k} unknowns ({', '.join(names)}) need {k} observed values (a come-up, a drop "
            f"or a time of flight each), and the observations give {len(r0)}: "
            + ", or ".join(advice))
    _check_told(problem, x0, r0, high)
    if k == 1 and len(r0) == 1:
        x, beyond = _fit_one(problem, low, high)
        if beyond is not None:
            _refuse_bounds(problem, x, [0], beyond)
    else:
        x, pinned = _fit_many(problem, low, high)
        if pinned and max(abs(v) for v in problem.residuals(x)) > 1.0:
            _refuse_bounds(problem, x, pinned, "bound")
    r = problem.residuals(x)
    spreads = _check_told(problem, x, r, high)
    if max(abs(v) for v in r) > 1.0:
        raise ValueError(
            f"the observations conflict: the best fit ({problem.values_text(x)}) still misses "
            f"them by more than {_limits_text(problem)}: "
            + "; ".join(_residual_text(res) for res in _residuals(problem, x)))
    return x, spreads


def _refuse_bounds(problem, x, pinned, why):
    names = problem.names()
    parts = []
    for j in pinned:
        side = "below" if x[j] < 1.0 else "above"
        if problem.fits_velocity and j == 0:
            parts.append(f"{names[j]} {side} "
                         f"{_velocity_text(problem.velocity(x), problem.shot.ammo.mv.unit)}")
        else:
            parts.append(f"{names[j]} {side} {x[j]:.4g}")
    reason = ("where the bullet no longer reaches the observations" if why == "short"
              else "the bounds of a physical fit (velocity_bounds, scale_bounds)")
    raise ValueError(
        f"no fit within the bounds: the observations need {' and '.join(parts)}, {reason}; "
        f"there the shot still misses "
        + "; ".join(_residual_text(res) for res in _residuals(problem, x))
        + ": check the observations, the zero and the conditions")


def _residuals(problem, x):
    out = []
    for observation, row in zip(problem.observations, problem.rows(x)):
        predicted = _prediction(row, observation)
        come_up = drop = time = None
        if observation.come_up is not None:
            given = observation.come_up
            unit = given.unit if isinstance(given, Angular) else Unit.Radian
            come_up = Angular(predicted.come_up._rad - shooting._radians(given),
                              Unit.Radian).convert(unit)
        if observation.drop is not None:
            given = observation.drop
            unit = given.unit if isinstance(given, Distance) else Unit.Foot
            drop = Distance(predicted.drop._feet - shooting._feet(given),
                            Unit.Foot).convert(unit)
        if observation.time is not None:
            time = predicted.time - observation.time
        out.append(Residual(observation, come_up, drop, time, predicted.mach,
                            _band_index(problem.bands, predicted.mach)))
    return out


# ---- Messages ----------------------------------------------------------------------


def _band_text(low, high):
    if math.isinf(high):
        return f"Mach {low:g} and above" if low > 0.0 else "all Mach numbers"
    return f"Mach {low:g} to {high:g}" if low > 0.0 else f"below Mach {high:g}"


def _distance_text(observation):
    given = observation.distance
    return shooting._shown(shooting._feet(given), shooting._unit_of(given))


def _velocity_text(fps, unit):
    return f"{Velocity(fps, Unit.FPS).get_in(unit):.1f} {unit.value[0]}"


def _limits_text(problem):
    return (f"{problem.max_residual * 1000.0:g} mrad"
            + (f" or {problem.max_time_residual * 1000.0:g} ms"
               if any(o.time is not None for o in problem.observations) else ""))


def _residual_text(residual):
    parts = []
    if residual.come_up is not None:
        parts.append(f"come-up {residual.come_up.value:+.3g} {residual.come_up.unit.value[0]}")
    if residual.drop is not None:
        parts.append(f"drop {residual.drop.value:+.3g} {residual.drop.unit.value[0]}")
    if residual.time is not None:
        parts.append(f"time {residual.time * 1000.0:+.3g} ms")
    return f"at {_distance_text(residual.observation)} {', '.join(parts)}"


# ---- The call ----------------------------------------------------------------------


def _check_shot(shot, call):
    if isinstance(shot, _native.PreparedShot):
        raise TypeError(f"{call}() flies copies of the shot with other velocities and drag: "
                        f"give it the Shot, not a PreparedShot")


def _velocity_bounds(shot, given):
    v0 = shot.ammo.mv._fps
    if given is None:
        low, high = v0 * VELOCITY_BOUNDS[0], v0 * VELOCITY_BOUNDS[1]
    else:
        low, high = (value._fps if isinstance(value, Velocity) else float(value)
                     for value in given)
    if not (0.0 < low <= v0 <= high and math.isfinite(high)):
        raise ValueError(f"velocity_bounds must hold the shot's muzzle velocity "
                         f"({_velocity_text(v0, shot.ammo.mv.unit)}), got {given!r}")
    return low, high


def true_shot(shot, config, zero: Zero | Distance | float, observations: Sequence[Observation],
              fit: Literal["velocity", "drag", "both"] = "velocity", *,
              breakpoints: Sequence[float] | None = None, drag_factor: float = 1.0,
              velocity_bounds: tuple[Velocity | float, Velocity | float] | None = None,
              scale_bounds: tuple[float, float] | None = None,
              max_residual: Angular | float | None = None,
              max_time_residual: float | None = None) -> Truing:
    """Fits the muzzle velocity (fit="velocity"), the drag (fit="drag": a
    scale per Mach band, see the module trelix_engine.truing) or both to the
    `observations` (Observation records) of `shot` on a rifle zeroed at
    `zero` (a Zero, or its distance: level, in the shot's air), flown with
    `drag_factor` (which multiplies the drag curve at every Mach number, in
    every call of the engine). `breakpoints`: the Mach numbers between the
    bands (None: DEFAULT_BREAKPOINTS; () for one scale of the whole curve,
    what drag_factor does). Returns a Truing.

    One come-up (or drop, or time of flight) fits one unknown: velocity and
    drag together need observations at two well-separated distances, or a
    time of flight, and each band's scale an observation in the band. One
    unknown and one observed value are solved with Brent's method between
    the bounds, more with Levenberg-Marquardt on the residuals in units of
    max_residual and max_time_residual.

    ValueError, saying why, for an observation beyond the flight; for fewer
    observed values than unknowns, or observations that do not tell an
    unknown (errors of max_residual in them would move the velocity more
    than MAX_VELOCITY_SPREAD of it, or a scale more than MAX_SCALE_SPREAD:
    too close together, or too near for the drag to tell); for a fit that
    needs a value outside `velocity_bounds` (a pair of Velocity or ft/s;
    None: VELOCITY_BOUNDS of the shot's velocity) or `scale_bounds` (None:
    SCALE_BOUNDS); and for observations that conflict, which no values fit
    within max_residual (Angular, or radians; None: MAX_RESIDUAL; a drop as
    the angle it subtends) and max_time_residual (seconds; None:
    MAX_TIME_RESIDUAL): the message gives the residuals left."""
    _check_shot(shot, "true_shot")
    if fit not in _FITS:
        raise ValueError(f"fit must be one of {', '.join(map(repr, _FITS))}, got {fit!r}")
    observations = list(observations)
    if not observations:
        raise ValueError("truing needs at least one observation")
    for index, observation in enumerate(observations):
        if not isinstance(observation, Observation):
            raise TypeError(f"observations[{index}] must be a trelix_engine.Observation, got "
                            f"{type(observation).__name__}")
    bands = _bands_of(DEFAULT_BREAKPOINTS if breakpoints is None else breakpoints)
    held = _zero_of(zero, shot)
    v_low, v_high = _velocity_bounds(shot, velocity_bounds)
    if scale_bounds is None:
        scale_bounds = SCALE_BOUNDS
    if max_residual is None:
        max_residual = MAX_RESIDUAL
    if max_time_residual is None:
        max_time_residual = MAX_TIME_RESIDUAL
    s_low, s_high = (float(s) for s in scale_bounds)
    if not (0.0 < s_low <= 1.0 <= s_high and math.isfinite(s_high)):
        raise ValueError(f"scale_bounds must hold 1, got {scale_bounds!r}")
    limit = shooting._radians(max_residual, "max_residual")
    if not (math.isfinite(limit) and limit > 0.0 and math.isfinite(max_time_residual)
            and max_time_residual > 0.0):
        raise ValueError(f"max_residual and max_time_residual must be finite and > 0, got "
                         f"{max_residual!r} and {max_time_residual!r}")

    # The shot as given flies first: an observation it does not reach is
    # refused by name (the zero's own failures are said as they are).
    shooting.elevation_for_zero(shot, config, held, drag_factor)
    machs = []
    for observation in observations:
        try:
            machs.append(_fly(shot, config, held, [observation], drag_factor)[0]["mach"])
        except ValueError as error:
            raise ValueError(f"the observation at {_distance_text(observation)} lies beyond "
                             f"the flight: {error}") from None

    # The band an observation belongs to is where the bullet's Mach number
    # is on the trued flight: fitted again until the fit leaves it there.
    assignment = None
    for _ in range(4):
        observed = [_band_index(bands, mach) for mach in machs]
        if observed == assignment:
            break
        assignment = observed
        problem = _Problem(shot, config, held, observations, drag_factor, bands,
                           fit != "drag", _scale_groups(len(bands), set(observed), fit),
                           limit, max_time_residual)
        low = ([v_low / shot.ammo.mv._fps] if problem.fits_velocity else []) \
            + [s_low] * (problem.unknowns - int(problem.fits_velocity))
        high = ([v_high / shot.ammo.mv._fps] if problem.fits_velocity else []) \
            + [s_high] * (problem.unknowns - int(problem.fits_velocity))
        x, spreads = _fit(problem, (low, high))
        machs = [row["mach"] for row in problem.rows(x)]
        if fit == "velocity":
            break
    else:
        raise ValueError("an observation lies on the edge of a band: the bullet's Mach number "
                         "there moves from band to band as the fit goes; move the breakpoints "
                         "away from it")
    return _result(problem, fit, x, spreads, assignment)


def _result(problem, fit, x, spreads, assignment):
    trued = problem.trued(x)
    trued.barrel_elevation = shooting.elevation_for_zero(trued, problem.config, problem.zero,
                                                         problem.drag_factor)
    scales = problem.scales(x)
    bands = []
    for band, index in enumerate(problem.scale_of_band):
        members = () if index is None else tuple(
            i for i, b in enumerate(assignment) if problem.scale_of_band[b] == index)
        bands.append(DragBand(*problem.bands[band], scales[band], members,
                              None if index is None else spreads[index]))
    unit = problem.shot.ammo.mv.unit
    velocity_spread = (Velocity(spreads[0] * problem.shot.ammo.mv._fps, Unit.FPS).convert(unit)
                       if problem.fits_velocity else None)
    return Truing(fit, Velocity(problem.velocity(x), Unit.FPS).convert(unit), velocity_spread,
                  tuple(bands), tuple(_residuals(problem, x)), trued, problem.drag_factor,
                  problem.zero)
