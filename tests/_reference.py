"""Reference formulas of the core, for the tests and the Python reader of
the benchmarks.

Each is written in the core's order of operations, with the C library's
pow where the core calls std::pow, so that its results are bit-identical
to the core's: a test compares them with ==.
"""

import math

HPA_PER_INHG = 33.863881565591  # hectopascals per inch of mercury


def c_pow(base, exponent):
    """The C library's pow: NaN, not an exception, for a negative base."""
    try:
        return math.pow(base, exponent)
    except ValueError:
        return math.nan


def stability_coefficient(twist, length, diameter, weight, muzzle_velocity, t0, p0):
    """Miller stability with velocity and atmosphere corrections (t0 in °C,
    p0 in hPa); 0.0 without spin or geometry data. Raises ZeroDivisionError
    with the core's message where the core throws std::domain_error."""
    if twist == 0 or length == 0 or diameter == 0 or p0 == 0:
        return 0.0
    tc = twist / diameter
    lc = length / diameter
    d3 = c_pow(diameter, 3.0)
    if tc * tc == 0 or d3 == 0 or lc == 0 or 1 + lc * lc == 0:
        raise ZeroDivisionError("Division by zero in stability coefficient calculation.")
    sd = (weight * 30) / (((tc * tc * d3) * lc) * (1 + lc * lc))
    fv = c_pow(muzzle_velocity / 2800, 0.3333333333333333)
    ft = (t0 * 9) / 5 + 32
    pt = p0 / HPA_PER_INHG
    if pt == 0:
        raise ZeroDivisionError("Division by zero in ftp calculation.")
    ftp = ((ft + 460) / 519) * (29.92 / pt)
    return ftp * (sd * fv)


def spin_drift(coefficient, twist, time):
    """Spin drift in feet after `time` seconds; 0.0 without twist or
    coefficient, its sign the twist's."""
    if twist == 0 or coefficient == 0:
        return 0.0
    sign = 1.0 if twist > 0 else -1.0
    return (((coefficient + 1.2) * 1.25) * c_pow(time, 1.83)) * sign / 12


def pchip_coefficients(xs, ys):
    """(a, b, c, d) of each segment of the monotone cubic through (xs, ys)."""
    n, m = len(xs), len(xs) - 1
    h = [xs[j + 1] - xs[j] for j in range(m)]
    s = [(ys[j + 1] - ys[j]) / h[j] for j in range(m)]
    t = [0.0] * n
    if n == 2:
        t = [s[0], s[0]]
    else:
        for k in range(1, m):
            if s[k - 1] == 0 or s[k] == 0 or s[k] * s[k - 1] < 0:
                t[k] = 0.0
            else:
                w1 = 2 * h[k] + h[k - 1]
                w2 = 2 * h[k - 1] + h[k]
                t[k] = (w1 + w2) / (w1 / s[k - 1] + w2 / s[k])
        first = ((2 * h[0] + h[1]) * s[0] - h[0] * s[1]) / (h[0] + h[1])
        if first * s[0] <= 0:
            first = 0.0
        elif s[0] * s[1] < 0 and abs(first) > 3 * abs(s[0]):
            first = 3 * s[0]
        last = ((2 * h[m - 1] + h[m - 2]) * s[m - 1] - h[m - 1] * s[m - 2]) / (h[m - 1] + h[m - 2])
        if s[m - 1] * last <= 0:
            last = 0.0
        elif s[m - 1] * s[m - 2] < 0 and abs(last) > 3 * abs(s[m - 1]):
            last = 3 * s[m - 1]
        t[0], t[m] = first, last
    out = []
    for i in range(m):
        v = ((ys[i + 1] - ys[i]) - t[i] * h[i]) / (h[i] * h[i])
        w = (t[i + 1] - t[i]) / h[i]
        out.append(((w - 2 * v) / h[i], 3 * v - w, t[i], ys[i]))
    return out
