"""scripts/compare: two records, a row per measurement found in both, and a verdict from a
two-sided Mann-Whitney U test on their runs.

A measurement is "slower" or "faster" only where the test gives p < alpha (0.05 unless --alpha
says otherwise) and the medians differ; otherwise "within noise". Where the two records' run
counts cannot give a p-value below alpha whatever the times (3 runs against 3 give no p below
0.1), the row says "too few runs" and no verdict. Exit status: 0; 1 with --fail-if-slower PCT
when a measurement is significantly slower by more than PCT percent, and on a record that cannot
be read, records a failed run, or gives a measurement in another unit than the other record;
2 with --fail-if-slower when the runs are too few to tell. Python 3.9, standard library only."""
import math
import statistics
import sys

import ranktest
import record
from reports import Failure


def facts(kept):
    """What the record says of the machine and build that bears on the times, as text to set
    side by side: GPUs, driver release, PCIe links, build and toolkit. Version 1 records name one
    GPU and the driver's CUDA version only."""
    if kept["version"] == 1:
        gpus = [dict(kept["gpu"], uuid=None, pcie=None)] if kept.get("gpu") else []
        driver = {"release": None, "cuda_version": kept.get("driver_cuda_version")}
    else:
        gpus, driver = kept.get("gpus") or [], kept.get("driver") or {}

    def link(gpu):
        pcie = gpu.get("pcie") or {}
        return "PCIe %s x%s" % (pcie.get("generation") or "?", pcie.get("width") or "?") if pcie else "unknown"
    described = {
        "GPUs": "; ".join("%s (compute capability %s%s)" % (gpu.get("name"), gpu.get("compute_capability"),
                                                            ", " + gpu["uuid"] if gpu.get("uuid") else "")
                          for gpu in gpus) or "no GPU",
        "PCIe links": "; ".join(link(gpu) for gpu in gpus) or "no GPU",
        "builds": "%s (%s)" % (kept.get("build"), kept.get("build_type") or "build type not recorded"),
        "toolkits": "CUDA %s" % (kept.get("toolkit") or {}).get("version"),
    }
    if gpus or driver.get("release") or driver.get("cuda_version"):
        release = driver.get("release") or "release not recorded"
        described["driver releases"] = "%s (CUDA %s)" % (release, driver.get("cuda_version"))
    else:
        described["driver releases"] = "no driver"
    return described


def verdict(old, new, alpha):
    """{"old", "new" (medians), "ratio", "change" (percent), "p", "verdict"} of two samples."""
    a, b = statistics.median(old), statistics.median(new)
    row = {"old": a, "new": b, "ratio": b / a if a else None,
           "change": (b - a) / a * 100 if a else (0.0 if a == b else math.inf)}
    row["p"] = ranktest.mann_whitney(old, new)[1]
    if ranktest.smallest_p(len(old), len(new)) >= alpha:
        row["verdict"] = "too few runs"
    elif row["p"] < alpha and a != b:
        row["verdict"] = "slower" if b > a else "faster"
    else:
        row["verdict"] = "within noise"
    return row


def figure(value):
    return "-" if value is None else "%.6g" % value


def compare(arguments):
    old, new = record.load(arguments.old), record.load(arguments.new)
    if arguments.plot:
        import plot
        plot.check()
    olds, news = facts(old), facts(new)
    for what in olds:
        if olds[what] != news[what]:
            print("warning: the records come from different %s: %s and %s" % (what, olds[what], news[what]),
                  file=sys.stderr, flush=True)
    olds, news = record.measurements(old), record.measurements(new)
    rows, refused = [], []
    for name, kept in olds.items():
        other = news.get(name)
        if other is None:
            continue
        if kept["values"] is None or other["values"] is None or not record.same_unit(kept["unit"], other["unit"]):
            refused.append("%s (%s and %s)" % (name, describe_unit(kept), describe_unit(other)))
            continue
        row = verdict(kept["values"], other["values"], arguments.alpha)
        row.update(name=name, program=kept["program"], measurement=kept["measurement"], unit=other["unit"],
                   runs=(len(kept["values"]), len(other["values"])), olds=kept["values"], news=other["values"])
        rows.append(row)
    left = [name for name in olds if name not in news] + [name for name in news if name not in olds]
    if left:
        print("note: %d measurements are in one record only: %s" % (len(left), "; ".join(left)),
              file=sys.stderr, flush=True)
    if not rows and not refused:
        raise Failure("%s and %s have no measurement in common" % (arguments.old, arguments.new))
    print_rows(rows)
    print("old: %s; new: %s" % (describe_record(arguments.old, old), describe_record(arguments.new, new)))
    if arguments.plot and rows:
        plot.draw(arguments.plot, rows, arguments.old, arguments.new, arguments.alpha)
        print("note: the picture is in %s" % arguments.plot, file=sys.stderr)
    if refused:
        print("compare: not compared, given in different units: %s" % "; ".join(refused), file=sys.stderr)
        return 1
    failing = ["%s (%+.1f %%, p = %.3g)" % (row["name"], row["change"], row["p"]) for row in rows
               if row["verdict"] == "slower" and arguments.fail_if_slower is not None
               and row["change"] > arguments.fail_if_slower]
    if failing:
        print("compare: slower by more than %g %% (p < %g): %s" % (
            arguments.fail_if_slower, arguments.alpha, "; ".join(failing)), file=sys.stderr)
        return 1
    few = sorted({row["runs"] for row in rows if row["verdict"] == "too few runs"})
    if few:
        n1, n2 = few[0]
        text = "%d runs against %d can give no p-value below %.2g, so none below %g; at least %d runs in each " \
            "record can" % (n1, n2, ranktest.smallest_p(n1, n2), arguments.alpha, ranktest.runs_needed(arguments.alpha))
        if arguments.fail_if_slower is not None:
            print("compare: too few runs to tell: " + text, file=sys.stderr)
            return 2
        print("note: too few runs: " + text, file=sys.stderr)
    return 0


def describe_unit(kept):
    if kept["values"] is None:
        return "numbers in %r, a unit not known here" % kept["number_unit"]
    return kept["unit"]


def describe_record(path, kept):
    commit = kept.get("commit") or "no commit"
    if kept.get("dirty"):
        commit += " with uncommitted changes"
    date = kept["context"].get("date") if kept["version"] == 2 else kept.get("date")
    return "%s, %s runs, %s, %s" % (path, kept.get("runs"), date, commit)


def print_rows(rows):
    table = [("program", "measurement", "unit", "old median", "new median", "new/old", "p", "verdict")]
    for row in rows:
        scale = record.NANOSECONDS.get(row["unit"], 1)
        table.append((row["program"] or "", row["measurement"], row["unit"], figure(row["old"] / scale),
                      figure(row["new"] / scale), "-" if row["ratio"] is None else "%.3f" % row["ratio"],
                      "%.3g" % row["p"], row["verdict"]))
    widths = [max(len(line[i]) for line in table) for i in range(len(table[0]))]
    for line in table:
        cells = [line[i].ljust(widths[i]) for i in (0, 1, 2)] + [line[i].rjust(widths[i]) for i in (3, 4, 5, 6)]
        print("  ".join(cells + [line[7]]))
