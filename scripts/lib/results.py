#!/usr/bin/env python3
"""Repeated runs of vecmat and gputune, kept as a record, and the comparison of two records.

`results.py run --build DIR --kind cuda|host --repeat N [--json FILE]` runs DIR/bin/vecmat and
DIR/bin/gputune N times each (in turns), prints the first run's lines as the programs printed
them, then a table of every time: median, min, max, spread and, where the bytes moved are known,
throughput. Every line is read against the report the program prints (reports.py); one that does
not match ends the run with an error that quotes it. `--json FILE` writes the record in Google
Benchmark's JSON form with this project's added keys (record.py; docs/results.md describes it).
scripts/run calls it after building; scripts/gpu-check calls it on the build it made.

`results.py compare OLD NEW [--fail-if-slower PCT] [--alpha P] [--plot FILE.png]` is
scripts/compare (comparison.py).

Python 3.9, standard library only (matplotlib for --plot).
"""
import argparse
import datetime
import os
import subprocess
import sys

import comparison
import machine
import record
from reports import PROGRAMS, THRUST_NOTE, Failure, display_label


def identity(root, build_dir, kind):
    """The context and facts a record keeps about the machine, build and source, read before the
    runs (the load average is the one they start under)."""
    started = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).isoformat()
    build = machine.build_facts(build_dir, kind)
    relative = os.path.relpath(os.path.join(build_dir, "bin"), root)
    programs = [os.path.join(relative if not relative.startswith("..") else os.path.join(build_dir, "bin"), program)
                for program in PROGRAMS]
    context = machine.context(programs, build["build_type"], started)
    driver, gpus = machine.driver_and_gpus(machine.describe_gpus())
    facts = machine.source(root)
    facts.update(build)
    facts.update({"driver": driver, "gpus": gpus, "cpu": machine.cpu_model()})
    return {"context": context, "facts": facts}


def run_programs(bin_dir, repeat, show):
    """Runs each program `repeat` times, in turns, and stops at the first failure. The first
    run's output goes to standard output as the program printed it (an empty line between the
    two reports), and every run's standard error to ours after it. Returns the outputs of the
    runs that succeeded, per program, and the failure: None, or what the failed run printed and
    why it failed."""
    outputs = {program: [] for program in PROGRAMS}
    for run in range(repeat):
        if run == 1:
            note("running each program %d more time%s" % (repeat - 1, "s" if repeat > 2 else ""))
        for program in PROGRAMS:
            try:
                done = subprocess.run([os.path.join(bin_dir, program)], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
            except OSError as error:
                return outputs, {"program": program, "run": run + 1, "reason": "cannot run: %s" % error.strerror}
            text = done.stdout.decode("utf-8", errors="replace")
            errors = done.stderr.decode("utf-8", errors="replace")
            if run == 0:
                show(("\n" if program != PROGRAMS[0] else "") + text)
            sys.stderr.write(errors)
            sys.stderr.flush()
            if done.returncode != 0:
                how = "exit status %d" % done.returncode if done.returncode > 0 else "signal %d" % -done.returncode
                return outputs, {"program": program, "run": run + 1, "reason": how, "output": text,
                                 "errors": errors}
            outputs[program].append(text)
    return outputs, None


def note(text):
    sys.stdout.flush()
    print("note: " + text, file=sys.stderr, flush=True)


def figure(value):
    return "-" if value is None else "%.6g" % value


def print_table(lines, runs, kind, out):
    rows = []
    for program in PROGRAMS:
        for entry in lines[program]:
            if entry["kind"] != "time":
                continue
            label = display_label(entry["section"], entry["label"])
            rate = entry["throughput_gb_s"]
            if rate and "median" in rate:
                throughput = "%.3g (%.3g-%.3g)" % (rate["median"], rate["min"], rate["max"])
            elif entry.get("note"):
                throughput = "none: whole-call"
            else:
                throughput = "-"
            spread = "-" if entry["spread_percent"] is None else "%.1f %%" % entry["spread_percent"]
            rows.append((program, label, entry["unit"], figure(entry["median"]), figure(entry["min"]),
                         figure(entry["max"]), spread, throughput))
            if "winners" in entry:
                rows.append(("", "winners: " + "; ".join("%d elements, block %d: %d of %d" % (
                    w["data_size"], w["block_size"], w["runs"], runs) for w in entry["winners"]),) + ("",) * 6)
    head = ("program", "measurement", "unit", "median", "min", "max", "spread", "GB/s median (min-max)")
    widths = [max(len(row[i]) for row in rows + [head]) for i in range(len(head))]
    widths[1] = max(len(row[1]) for row in rows + [head] if row[0] or row == head)
    out("\n=== %d runs of each program ===\n" % runs)
    for row in [head] + rows:
        if not row[0] and row != head:
            out(" " * (widths[0] + 2) + row[1] + "\n")
            continue
        cells = [row[0].ljust(widths[0]), row[1].ljust(widths[1]), row[2].ljust(widths[2])]
        cells += [row[i].rjust(widths[i]) for i in (3, 4, 5, 6)] + [row[7]]
        out("  ".join(cells).rstrip() + "\n")
    out("GB/s: decimal (1e9 bytes per second), from the bytes each run moved: the 40 MiB copies, the dot\n"
        "product's two 4 MiB inputs, the transpose's 4 MiB read and 4 MiB written, the winning launches'\n"
        "inputs and outputs at their data size. Spread: (max - min) / median.\n"
        "The Thrust lines are " + THRUST_NOTE + ".\n")
    if kind == "host":
        out("These are CPU figures: the host execution layer runs the programs on the CPU, not a GPU.\n")


def command_run(arguments):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build_dir = os.path.abspath(arguments.build)
    out = sys.stdout.write
    found = identity(root, build_dir, arguments.kind)
    with machine.LinkWatch(found["facts"]["gpus"]):
        outputs, failed = run_programs(os.path.join(build_dir, "bin"), arguments.repeat,
                                       lambda text: (out(text), sys.stdout.flush()))
    kept, lines = record.make(found, arguments.repeat, outputs, failed)
    if arguments.json:
        record.write(arguments.json, kept)
    if not kept["ok"]:
        sys.stdout.flush()
        print("%s: %s%s" % (arguments.name, kept["failure"],
                            "; the record says so: " + arguments.json if arguments.json else ""), file=sys.stderr)
        return 1
    if arguments.repeat > 1:
        print_table(lines, arguments.repeat, arguments.kind, out)
    if arguments.json:
        note("the record of the %d runs is in %s" % (arguments.repeat, arguments.json))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="results.py")
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run")
    run.add_argument("--build", required=True, help="the build folder, whose bin/ holds both programs")
    run.add_argument("--kind", required=True, choices=("cuda", "host"))
    run.add_argument("--repeat", type=int, default=1)
    run.add_argument("--json")
    run.add_argument("--name", default="run", help="the name that starts an error line")
    compare = commands.add_parser("compare", prog="scripts/compare", description=comparison.__doc__.split("\n\n")[1])
    compare.add_argument("old", metavar="OLD.json")
    compare.add_argument("new", metavar="NEW.json")
    compare.add_argument("--fail-if-slower", type=float, metavar="PCT",
                         help="exit 1 when a measurement is significantly slower by more than PCT percent, 2 when the "
                              "runs are too few to tell")
    compare.add_argument("--alpha", type=float, default=0.05, metavar="P",
                         help="the p-value below which a change counts (default 0.05)")
    compare.add_argument("--plot", metavar="FILE.png",
                         help="draw every measurement's runs, old beside new, into FILE.png")
    arguments = parser.parse_args(argv)
    try:
        if arguments.command == "run":
            if arguments.repeat < 1:
                parser.error("--repeat must be 1 or more")
            return command_run(arguments)
        if not 0 < arguments.alpha < 1:
            compare.error("--alpha must lie between 0 and 1")
        return comparison.compare(arguments)
    except Failure as error:
        print("%s: %s" % ("compare" if arguments.command == "compare" else arguments.name, error), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
