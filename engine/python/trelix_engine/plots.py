"""Layout for the command's plots: axes limits from the data and legends
kept off it. matplotlib is imported by the caller; these work on its
objects."""

import math

MARGIN = 0.04  # of the data's extent, on each side


def span(low, high, minimum=0.0, within=None):
    """Axis limits around the data from `low` to `high`: at least `minimum`
    wide (grown inside `within`, a (low, high) pair, when given), with a
    small margin so points on the edge are drawn whole."""
    if high - low < minimum:
        centre = 0.5 * (low + high)
        low, high = centre - 0.5 * minimum, centre + 0.5 * minimum
        if within is not None:
            shift = max(within[0] - low, 0.0) - max(high - within[1], 0.0)
            low, high = low + shift, high + shift
    width = high - low
    if width <= 0.0:  # one value: a unit around it
        width = max(abs(high), 1.0)
        low, high = low - 0.5 * width, high + 0.5 * width
    return low - MARGIN * width, high + MARGIN * width


def equal_box(xs, ys, height=6.0, widest=3.0, tallest=1.25):
    """The size (inches) of an axes box of the shape of the points `xs`,
    `ys` on an equal scale, with the area of a square `height` high, at most
    `widest` times wider than high and `tallest` times higher than wide (the
    title and the legend need the width): a figure of that size fills with
    data instead of empty bands."""
    ratio = (max(xs) - min(xs)) / max(max(ys) - min(ys), 1e-12)
    ratio = min(max(ratio, 1.0 / tallest), widest)
    return height * math.sqrt(ratio), height / math.sqrt(ratio)


def legend_below(figure, handles, labels):
    """The legend under the axes, outside them, up to four entries a row:
    the data is never under it, however the points fall."""
    columns = min(len(handles), 4)
    return figure.legend(handles, labels, loc="outside lower center", ncols=columns,
                         frameon=False)
