"""scripts/compare --plot FILE.png: every measurement's runs, old beside new, each with its median
and verdict, drawn with matplotlib (Debian's python3-matplotlib: scripts/compare installs it
through scripts/lib/install-deps plot when --plot is asked for)."""
import os

import record
from reports import Failure

COLOURS = {"slower": "#c62828", "faster": "#2e7d32", "within noise": "#546e7a", "too few runs": "#ef6c00"}


def check():
    """Fails at once, before any comparison is printed, where matplotlib cannot be imported."""
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise Failure("--plot needs matplotlib: install Debian's python3-matplotlib (scripts/lib/install-deps plot) "
                      "or pip install matplotlib")


def spread(count, centre):
    """x positions for `count` points around `centre`, evenly, so that equal times stay visible."""
    if count == 1:
        return [centre]
    return [centre - 0.18 + 0.36 * i / (count - 1) for i in range(count)]


def draw(path, rows, old_name, new_name, alpha):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    columns = 2
    lines = (len(rows) + columns - 1) // columns
    figure, axes = plt.subplots(lines, columns, figsize=(11, 2.7 * lines + 0.8), squeeze=False)
    for axis, row in zip([a for line in axes for a in line], rows):
        scale = record.NANOSECONDS.get(row["unit"], 1)
        colour = COLOURS[row["verdict"]]
        for x, values, shade in ((0, row["olds"], "#78909c"), (1, row["news"], colour)):
            shown = [value / scale for value in values]
            axis.scatter(spread(len(shown), x), shown, s=18, color=shade, zorder=3)
            median = (row["old"] if x == 0 else row["new"]) / scale
            axis.hlines(median, x - 0.28, x + 0.28, color=shade, linewidth=2, zorder=2)
        axis.set_xlim(-0.6, 1.6)
        axis.set_ylim(bottom=0)
        axis.set_xticks([0, 1])
        axis.set_xticklabels(["old (%d runs)" % row["runs"][0], "new (%d runs)" % row["runs"][1]])
        axis.set_ylabel(row["unit"])
        ratio = "" if row["ratio"] is None else ", new/old %.3f" % row["ratio"]
        axis.set_title("%s\n%s (p = %.2g%s)" % (row["name"], row["verdict"], row["p"], ratio), fontsize=9, color=colour)
        axis.grid(axis="y", alpha=0.3)
    for axis in [a for line in axes for a in line][len(rows):]:
        axis.set_visible(False)
    figure.suptitle("old: %s    new: %s    (lines: medians; slower or faster only where p < %g)" % (
        os.path.basename(old_name), os.path.basename(new_name), alpha), fontsize=10)
    figure.tight_layout(rect=(0, 0, 1, 0.97))
    figure.savefig(path, dpi=90)
    plt.close(figure)
