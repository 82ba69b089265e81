"""What vecmat and gputune print, line by line, and the strict reading of it.

Every line is read against the report its program prints there; one that does not match is a
Failure that quotes it. Each time line has a stable name (`vecmat/dot_product/cuda`), the key
under which records keep it and comparisons match it. Python 3.9, standard library only."""
import re
import statistics

MIB = 1024 * 1024
NUMBER = r"([-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?)"
THRUST_NOTE = "whole-call host-clock time (allocation and copies included): no throughput"


class Failure(Exception):
    """A fault that ends the command with one line; a record, if asked for, is marked failed."""


def line(label, kind=None, unit=None, bytes_moved=None, note=None, name=None):
    """One report line: LABEL, or "LABEL: NUMBER[ UNIT]" when it has a kind.

    kind: "time" (a measurement, which has a name), "result" (a computed value), "data_size" or
    "block_size" (a search's winning configuration). bytes_moved: the bytes a timed run moves, a
    number, or a function of the winning data size."""
    return {"label": label, "kind": kind, "unit": unit, "bytes": bytes_moved, "note": note, "name": name}


REPORTS = {
    "vecmat": [
        line("Время выполнения скалярного произведения (CUDA)", "time", "мс", 2 * 4 * MIB,
             name="vecmat/dot_product/cuda"),
        line("Скалярное произведение (CUDA)", "result"),
        line("Время выполнения скалярного произведения (Thrust)", "time", "мс", note=THRUST_NOTE,
             name="vecmat/dot_product/thrust"),
        line("Скалярное произведение (Thrust)", "result"),
        line("Время выполнения транспонирования (CUDA)", "time", "мс", 4 * MIB + 4 * MIB, name="vecmat/transpose/cuda"),
        line("Транспонированная матрица (CUDA): первый элемент", "result"),
        line("Время выполнения транспонирования (Thrust)", "time", "мс", note=THRUST_NOTE,
             name="vecmat/transpose/thrust"),
        line("Транспонированная матрица (Thrust): первый элемент", "result"),
    ],
    "gputune": [
        line("=== Бенчмарк копирования памяти ==="),
        line("H2D normal time", "time", "ms", 40 * MIB, name="gputune/copy/h2d_normal"),
        line("D2H normal time", "time", "ms", 40 * MIB, name="gputune/copy/d2h_normal"),
        line(""),
        line("=== Бенчмарк копирования памяти ==="),
        line("H2D pinned time", "time", "ms", 40 * MIB, name="gputune/copy/h2d_pinned"),
        line("D2H pinned time", "time", "ms", 40 * MIB, name="gputune/copy/d2h_pinned"),
        line(""),
        line("=== Оптимизация векторного сложения ==="),
        line("Оптимальный размер данных", "data_size", "элементов"),
        line("Оптимальный размер блока", "block_size", "потоков"),
        # Two inputs read and the sum written, 4 bytes each, per element.
        line("Минимальное время выполнения", "time", "ms", lambda size: 12 * size, name="gputune/vector_add/fastest"),
        line(""),
        line("=== Оптимизация скалярного произведения ==="),
        line("Оптимальный размер данных", "data_size", "элементов"),
        line("Оптимальный размер блока", "block_size", "потоков"),
        # Two inputs read, 4 bytes each, per element (the one atomic addition per block aside).
        line("Минимальное время выполнения", "time", "ms", lambda size: 8 * size, name="gputune/dot_product/fastest"),
    ],
}
PROGRAMS = ("vecmat", "gputune")


def time_forms():
    """(program, section, form) of every time line, in report order."""
    found = []
    for program in PROGRAMS:
        section = None
        for form in REPORTS[program]:
            if form["kind"] is None and form["label"]:
                section = form["label"].strip("= ")
            elif form["kind"] == "time":
                found.append((program, section, form))
    return found


def display_label(section, label):
    """The label a table shows: the label alone under the copy sections, "SECTION: LABEL" under
    the searches (whose time lines share one label)."""
    return label if section is None or "копирования" in section else "%s: %s" % (section, label)


def pattern(form):
    if form["kind"] is None:
        return re.compile(re.escape(form["label"]))
    unit = " " + re.escape(form["unit"]) if form["unit"] else ""
    return re.compile(re.escape(form["label"]) + ": " + NUMBER + unit)


def parse_report(program, text):
    """The report's lines, each read against the program's report; a list of (form, section,
    value, number as printed) for the lines that hold a number. Raises Failure quoting the first
    line that does not match, or naming the line that is missing."""
    report = REPORTS[program]
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    else:
        raise Failure("%s: its output does not end in a line end: %r" % (program, lines[-1] if lines else ""))
    read, section = [], None
    for number, text_line in enumerate(lines, 1):
        if number > len(report):
            raise Failure("%s printed a line after its %d: %r" % (program, len(report), text_line))
        form = report[number - 1]
        match = pattern(form).fullmatch(text_line)
        if not match:
            raise Failure("%s printed line %d as %r; its report has %r there" % (
                program, number, text_line, example(form)))
        if form["kind"] is None:
            if form["label"]:
                section = form["label"].strip("= ")
            continue
        read.append((form, section, float(match.group(1)), match.group(1)))
    if len(lines) < len(report):
        raise Failure("%s printed %d lines; its report has %d (the next: %r)" % (
            program, len(lines), len(report), example(report[len(lines)])))
    return read


def example(form):
    if form["kind"] is None:
        return form["label"]
    return "%s: <number>%s" % (form["label"], " " + form["unit"] if form["unit"] else "")


def aggregate(values):
    """Median, min, max and spread ((max - min) / median, in percent; None where the median is
    zero and the values differ)."""
    median, low, high = statistics.median(values), min(values), max(values)
    if median > 0:
        spread = (high - low) / median * 100
    else:
        spread = 0.0 if high == low else None
    return {"median": median, "min": low, "max": high, "spread_percent": spread}


def build_program(program, outputs):
    """A program's lines from the outputs of its successful runs: one entry per line that holds a
    number, with its value in each run ("values", and "printed": the numbers as printed). A time
    also has its name, median, min, max and spread, the bytes each run moved, its throughput, and
    for a search the runs' winning "data_sizes" and "block_sizes"."""
    entries = []
    for run in outputs:
        for index, (form, section, value, printed) in enumerate(parse_report(program, run)):
            if len(entries) <= index:
                entries.append({"section": section, "label": form["label"], "unit": form["unit"],
                                "kind": form["kind"], "values": [], "printed": [], "form": form})
            entries[index]["values"].append(value)
            entries[index]["printed"].append(printed)
    size = block = None
    for entry in entries:
        form = entry.pop("form")
        if entry["kind"] == "data_size":
            size = entry
        if entry["kind"] == "block_size":
            block = entry
        if entry["kind"] != "time":
            continue
        entry["name"] = form["name"]
        entry.update(aggregate(entry["values"]))
        bytes_moved = form["bytes"]
        if callable(bytes_moved):
            entry["data_sizes"] = [int(d) for d in size["values"]]
            entry["block_sizes"] = [int(b) for b in block["values"]]
            entry["winners"] = winners(entry["data_sizes"], entry["block_sizes"])
            entry["bytes"] = [bytes_moved(d) for d in entry["data_sizes"]]
            entry["fixed_bytes"] = False
        else:
            entry["bytes"] = [bytes_moved] * len(entry["values"]) if bytes_moved else None
            entry["fixed_bytes"] = bool(bytes_moved)
        entry["throughput_gb_s"] = None
        if entry["bytes"]:
            # GB/s, decimal: bytes / (ms / 1e3) / 1e9. None for a run whose time is zero.
            rates = [b / ms / 1e6 if ms > 0 else None for b, ms in zip(entry["bytes"], entry["values"])]
            entry["throughput_gb_s"] = {"values": rates}
            if None not in rates:
                entry["throughput_gb_s"].update(aggregate(rates))
        if form["note"]:
            entry["note"] = form["note"]
    return entries


def winners(data_sizes, block_sizes):
    """Each winning (data size, block size) and the number of runs it won, most wins first."""
    counts = {}
    for pair in zip(data_sizes, block_sizes):
        counts[pair] = counts.get(pair, 0) + 1
    return [{"data_size": d, "block_size": b, "runs": n}
            for (d, b), n in sorted(counts.items(), key=lambda item: -item[1])]
