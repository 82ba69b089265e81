"""The record of repeated runs, in the JSON form Google Benchmark writes, and the reading of
records of both versions for a comparison.

Version 2 (this one) is Google Benchmark's form: its `context`, and a `benchmarks` list with one
"iteration" entry per run of each measurement and the aggregates mean, median, stddev and cv,
times in nanoseconds. What that form has no place for is kept in added keys (readers of the form
ignore keys they do not know): at the top, the provenance, the machine, the build, each run's
output and whether the runs succeeded; in each entry, the program, the label and the unit as
printed. Version 1 kept every line's values per program under `programs[].lines`; compare still
reads it. Python 3.9, standard library only."""
import json
import os
import statistics
from decimal import Decimal

import reports
from reports import Failure

RECORD = "vecmat-gputune-record"
VERSION = 2
TIME_UNIT = "ns"
# Nanoseconds in each time unit the programs print or a record's numbers are in.
NANOSECONDS = {"ns": 1, "us": 1000, "ms": 10 ** 6, "s": 10 ** 9, "нс": 1, "мкс": 1000, "мс": 10 ** 6, "с": 10 ** 9}
# The unit each printed one is, for telling whether two measurements share a unit.
SAME_UNIT = {"нс": "ns", "мкс": "us", "мс": "ms", "с": "s"}
NOTES = ["Every time is in nanoseconds (time_unit), converted exactly from the number printed; printed_unit is the "
         "unit it was printed in.",
         "cpu_time repeats real_time: each program prints one time per measurement, not a CPU time.",
         "iterations is 1: each entry is one run of the program, which printed one figure for the measurement."]
STATISTICS = (("mean", statistics.mean, "time"), ("median", statistics.median, "time"),
              ("stddev", statistics.stdev, "time"),
              ("cv", lambda v: statistics.stdev(v) / statistics.mean(v) if statistics.mean(v) else 0.0, "percentage"))


def nanoseconds(printed, unit):
    """A printed number of UNIT in nanoseconds, exactly as far as a double holds it."""
    return float(Decimal(printed) * NANOSECONDS[unit])


def make(identity, repeat, outputs, failed):
    """(record, each program's lines) of the runs; identity holds the context and the facts about
    the machine, build and source. A failed run, or a line that does not match its report, makes
    a failed record: "ok" false, "failure" the one line that says why, no benchmarks; the lines
    are then None."""
    record = {"context": identity["context"], "benchmarks": [], "record": RECORD, "version": VERSION,
              "ok": True, "failure": None, "runs": repeat}
    record.update(identity["facts"])
    record["notes"] = NOTES + (["These are CPU figures: the host execution layer runs the programs on the CPU."]
                               if record.get("build") == "host" else [])
    record["programs"] = []
    for program in reports.PROGRAMS:
        entry = {"name": program, "runs_done": len(outputs[program]), "output": outputs[program]}
        if failed and failed["program"] == program:
            entry["failed_run"] = failed
        record["programs"].append(entry)
    try:
        if failed:
            raise Failure("%s failed in run %d of %d (%s)" % (
                failed["program"], failed["run"], repeat, failed["reason"]))
        lines = {program: reports.build_program(program, outputs[program]) for program in reports.PROGRAMS}
    except Failure as error:
        record.update({"ok": False, "failure": str(error)})
        return record, None
    family = 0
    for program in reports.PROGRAMS:
        for entry in lines[program]:
            if entry["kind"] == "time":
                record["benchmarks"] += entries(program, entry, family, repeat)
                family += 1
    return record, lines


def entries(program, line, family, repeat):
    """The benchmarks entries of one measurement: an iteration per run, then, for more than one
    run, the aggregates, each keyed and ordered as the library writes them."""
    times = [nanoseconds(printed, line["unit"]) for printed in line["printed"]]
    added = {"program": program, "measurement": reports.display_label(line["section"], line["label"]),
             "printed_unit": line["unit"]}
    if line.get("note"):
        added["note"] = line["note"]
    head = {"name": line["name"], "family_index": family, "per_family_instance_index": 0, "run_name": line["name"]}
    runs, counters, labels = [], [], []
    for index, time in enumerate(times):
        counter = {}
        if line["fixed_bytes"] and min(times) > 0:
            counter["bytes_per_second"] = line["bytes"][index] / (time / 1e9)
        if "data_sizes" in line:
            counter.update(data_size=float(line["data_sizes"][index]), block_size=float(line["block_sizes"][index]))
        counter = dict(sorted(counter.items()))  # the library writes its counters in name order
        counters.append(counter)
        labels.append("%d elements, block %d" % (line["data_sizes"][index], line["block_sizes"][index])
                      if "data_sizes" in line else "")
        runs.append(dict(head, run_type="iteration", repetitions=repeat, repetition_index=index, threads=1,
                         iterations=1, real_time=time, cpu_time=time, time_unit=TIME_UNIT, **counter))
        if labels[-1]:
            runs[-1]["label"] = labels[-1]
        runs[-1].update(added)
    if repeat < 2:
        return runs
    for name, function, unit in STATISTICS:
        value = function(times)
        runs.append(dict(head, name=line["name"] + "_" + name, run_type="aggregate", repetitions=repeat, threads=1,
                         aggregate_name=name, aggregate_unit=unit, iterations=len(times), real_time=value,
                         cpu_time=value, time_unit=TIME_UNIT))
        for key in counters[0]:
            runs[-1][key] = function([counter[key] for counter in counters])
        if labels[0] and labels.count(labels[0]) == len(labels):  # as the library: a label all runs share
            runs[-1]["label"] = labels[0]
        runs[-1].update(added)
    return runs


def write(path, record):
    """Writes the record whole or not at all (through a temporary file beside it); NaN and
    infinity are refused, as no JSON reader takes them."""
    temporary = path + ".new"
    try:
        with open(temporary, "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False, indent=1, allow_nan=False)
            f.write("\n")
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def load(path):
    """A record of version 1 or 2 that holds measurements; a Failure that says why otherwise."""
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError) as error:
        raise Failure("cannot read %s: %s" % (path, getattr(error, "strerror", None) or error))
    if not isinstance(record, dict) or record.get("record") != RECORD:
        raise Failure("%s is not a record of scripts/run --json" % path)
    if record.get("version") not in (1, VERSION):
        raise Failure("%s is a record of version %r; this compares versions 1 and %d" % (
            path, record.get("version"), VERSION))
    if not record.get("ok"):
        raise Failure("%s records a failed run (%s): nothing in it to compare" % (path, record.get("failure")))
    return record


def measurements(record):
    """name -> {"program", "measurement", "unit" (as printed), "values" (nanoseconds, None where
    the record's unit is not one known here), "number_unit"} for every time in the record."""
    found = {}
    if record["version"] == 1:
        names = {(program, section, form["label"]): form["name"] for program, section, form in reports.time_forms()}
        for program in record["programs"]:
            for line in program["lines"]:
                if line["kind"] != "time":
                    continue
                key = (program["name"], line["section"], line["label"])
                factor = NANOSECONDS.get(line["unit"])
                found[names.get(key, "/".join(str(part) for part in key))] = {
                    "program": program["name"], "measurement": reports.display_label(line["section"], line["label"]),
                    "unit": line["unit"], "number_unit": line["unit"],
                    "values": [v * factor for v in line["values"]] if factor else None}
        return found
    for entry in record["benchmarks"]:
        if entry.get("run_type", "iteration") != "iteration":
            continue
        factor = NANOSECONDS.get(entry.get("time_unit"))
        kept = found.setdefault(entry["name"], {
            "program": entry.get("program"), "measurement": entry.get("measurement", entry["name"]),
            "unit": entry.get("printed_unit", entry.get("time_unit")), "number_unit": entry.get("time_unit"),
            "values": [], "order": []})
        if kept["values"] is None or factor is None or entry.get("time_unit") != kept["number_unit"]:
            kept["values"] = None
            continue
        kept["values"].append(entry["real_time"] * factor)
        kept["order"].append(entry.get("repetition_index", len(kept["order"])))
    for kept in found.values():
        order = kept.pop("order")
        if kept["values"] is not None:
            kept["values"] = [value for _, value in sorted(zip(order, kept["values"]), key=lambda pair: pair[0])]
    return found


def same_unit(one, other):
    return SAME_UNIT.get(one, one) == SAME_UNIT.get(other, other)
