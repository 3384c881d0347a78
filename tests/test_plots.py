"""The command's plots as a reader sees them: the data fills the canvas, the
legend covers none of it, and the axes say their units in either unit system."""

import numpy
import pytest

import py_orbitalquarry as q
import trelix_engine

pytest.importorskip("matplotlib")
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.collections import PathCollection, PolyCollection  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402
from matplotlib.spines import Spine  # noqa: E402
from matplotlib.transforms import Bbox  # noqa: E402

from trelix_engine import cli  # noqa: E402


def drawn(monkeypatch, tmp_path, kind, argv):
    """The figure of the plot `kind` for the command line `argv`, written
    to a PNG as the command writes it."""
    figures = []
    real_save = cli._save

    def keep(figure, path, pyplot):
        figures.append(figure)
        real_save(figure, path, pyplot)

    monkeypatch.setattr(cli, "_save", keep)
    path = str(tmp_path / f"{kind}.png")
    args = cli.parse_args([*argv, "--plot", path])
    config = q.Config()
    shot = cli.build_shot(args)
    shot.barrel_elevation = trelix_engine.elevation_for_zero(shot, config, cli.zero_of(args, shot))
    prepared = trelix_engine.prepare(shot, config)
    if kind == "card":
        cli.plot(path, trelix_engine, prepared, None, args)
    elif kind == "impacts":
        hits, hold, _ = cli.hit_probability(trelix_engine, prepared, None, args)
        cli.plot_hits(path, args, hits, hold)
    else:
        length = cli.units_of(args).length
        step = args.step.get_in(length)
        far = [step * i for i in range(1, int(args.max_range.get_in(length) / step + 1e-9) + 1)]
        cli.plot_hit_table(path, args, cli.hit_table(trelix_engine, prepared, None, args, far), far)
    (figure,) = figures
    FigureCanvasAgg(figure)  # pyplot let go of the figure once written: drawn again as it was
    figure.canvas.draw()
    assert open(path, "rb").read(8) == b"\x89PNG\r\n\x1a\n"
    return figure


def data_of(axes):
    """The points each plotted artist of `axes` covers, in data coordinates
    (lines sampled between their vertices, so a segment counts too; the
    outlines of patches)."""
    for artist in axes.get_children():
        if isinstance(artist, Line2D) and artist.get_transform() != axes.transData:
            continue  # the zero line and other guides across the axes
        if isinstance(artist, Line2D):
            xy = artist.get_xydata()
            steps = numpy.linspace(0.0, 1.0, 20, endpoint=False)
            yield numpy.vstack([a + (b - a) * steps[:, None] for a, b in zip(xy[:-1], xy[1:])]
                               + [xy[-1:]])
        elif isinstance(artist, PathCollection):
            yield artist.get_offsets()
        elif (isinstance(artist, Patch) and not isinstance(artist, Spine)
              and artist is not axes.patch):  # the target, the ellipses
            yield axes.transData.inverted().transform(artist.get_verts())
        elif isinstance(artist, PolyCollection):
            yield numpy.vstack([path.vertices for path in artist.get_paths()])


CASES = [
    ("card", []),
    ("card", ["--units", "metric", "--wind-direction", "270", "--load-name", "6.5 CM 140"]),
    ("impacts", ["--monte-carlo", "3000"]),
    ("impacts", ["--monte-carlo", "3000", "--units", "metric", "--angle-unit", "moa",
                 "--target-distance", "400", "--load-name", "6.5 CM 140"]),
    ("hits", ["--monte-carlo", "400", "--hit-table", "--target", "12", "--max-range", "800",
              "--step", "200"]),
    ("hits", ["--monte-carlo", "400", "--hit-table", "--units", "metric", "--target", "100",
              "--max-range", "800", "--step", "100"]),  # mostly 100 %, the points along the top
]
UNITS = {"imperial": ("(yd", "(in"), "metric": ("(m", "(cm")}


@pytest.mark.parametrize("kind, argv", CASES)
def test_plot_fills_its_canvas_with_the_legend_off_the_data(monkeypatch, tmp_path, kind, argv):
    figure = drawn(monkeypatch, tmp_path, kind, argv)
    renderer = figure.canvas.get_renderer()
    plotted = [a for a in figure.axes if any(len(d) for d in data_of(a))]
    assert plotted

    # The axes take most of the canvas and the data most of the axes.
    canvas = figure.bbox.width * figure.bbox.height
    drawn_on = Bbox.union([a.get_window_extent(renderer) for a in plotted])
    assert drawn_on.width * drawn_on.height >= 0.5 * canvas
    for axes in plotted:
        points = numpy.vstack(list(data_of(axes)))
        for column, shown in ((0, axes.get_xlim()), (1, axes.get_ylim())):
            covered = points[:, column].max() - points[:, column].min()
            assert covered >= 0.6 * abs(shown[1] - shown[0]), (axes.get_title(), column, shown)

    # No legend over a point of the data.
    legends = [*figure.legends, *(a.get_legend() for a in figure.axes if a.get_legend())]
    assert legends
    for legend in legends:
        box = legend.get_window_extent(renderer)
        for axes in plotted:
            points = axes.transData.transform(numpy.vstack(list(data_of(axes))))
            inside = ((points[:, 0] > box.x0) & (points[:, 0] < box.x1)
                      & (points[:, 1] > box.y0) & (points[:, 1] < box.y1))
            assert not inside.any(), f"{inside.sum()} points under the legend"

    # Units on the axes, the load name in the title.
    metric = "metric" in argv
    length, small = UNITS["metric" if metric else "imperial"]
    labels = [text for a in figure.axes for b in (a, *a.child_axes)
              for text in (b.get_xlabel(), b.get_ylabel())]
    if kind == "impacts":
        assert all(small in label for label in (plotted[0].get_xlabel(), plotted[0].get_ylabel()))
        angle = "(MOA" if "moa" in argv else "(mrad"
        assert sum(angle in label for label in labels) == 2, labels  # windage and height
    else:
        assert length in plotted[-1].get_xlabel()
        want = "(%" if kind == "hits" else small
        assert all(want in a.get_ylabel() for a in plotted), labels
    name = "6.5 CM 140" if "--load-name" in argv else ".308 Winchester 175 gr"
    assert figure.axes[0].get_title().startswith(name + ":")
