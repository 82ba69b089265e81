#!/usr/bin/env python3
"""scripts/lib/results.py and scripts/compare on a real record of the host build's programs: its
form against the JSON the installed Google Benchmark writes itself, on a record of 2 runs made here;
compare's verdicts on a real record of 20 runs, on it with every time 1.5 times as long, and on 3
of its runs; the test's p-values against SciPy's; a record of the first version; units and
machines that differ; the picture; the strict reading of every line and the record of a failed
run. The 20 runs are kept (tests/results_host_record.json: `scripts/run --repeat 20 --json` on the
host layer of a 2-core machine, the runs' raw outputs left out), as making them takes 7 to 13
minutes: the host layer's times vary by about 40 % (the transposition's fall in two groups), and at
9 runs a 1.5 times slowdown of the noisiest of them can sit right at p = 0.05.
Usage: results_test.py BUILD_DIR RECORD_FORM_BENCH"""
import copy
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
import machine  # noqa: E402
import ranktest  # noqa: E402
import record  # noqa: E402
import reports  # noqa: E402

BUILD = FORM_BENCH = None
RUNS = 2
KEPT = os.path.join(ROOT, "tests", "results_host_record.json")
ADDED = ("program", "measurement", "printed_unit", "note")
FIRST_VERSION = os.path.join(ROOT, "tests", "results_v1_record.json")
VERDICT = re.compile(r"  (slower|faster|within noise|too few runs)$")


def run(*command, **options):
    return subprocess.run([str(part) for part in command], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, **options)


def compare(*arguments):
    return run(os.path.join(ROOT, "scripts", "compare"), *arguments)


def verdicts(done):
    return [VERDICT.search(text).group(1) for text in done.stdout.splitlines() if VERDICT.search(text)]


def changed(kept, factor=1.0, runs=None):
    """The record with every time multiplied by factor, or only its first `runs` runs (and then no
    aggregates)."""
    kept = copy.deepcopy(kept)
    kept["runs"] = runs or kept["runs"]
    kept["benchmarks"] = [e for e in kept["benchmarks"] if not runs or e.get("repetition_index", runs) < runs]
    for entry in kept["benchmarks"]:
        if entry.get("aggregate_unit", "time") == "time":
            entry["real_time"] *= factor
            entry["cpu_time"] *= factor
        entry["repetitions"] = runs or entry["repetitions"]
    return kept


def scipy_p_values(cases):
    """SciPy's two-sided p-values for (x, y, exact) cases, from whichever Python here has SciPy
    (None without one); an exact case gets None from a SciPy without `method` (before 1.7)."""
    script = """import json, sys
from scipy.stats import mannwhitneyu
found = []
for x, y, exact in json.load(sys.stdin):
    try:
        found.append(mannwhitneyu(x, y, alternative="two-sided", method="exact" if exact else "asymptotic").pvalue)
    except TypeError:
        found.append(None if exact else mannwhitneyu(x, y, use_continuity=True, alternative="two-sided").pvalue)
print(json.dumps([None if p is None else float(p) for p in found]))"""
    for python in (sys.executable, "/usr/bin/python3"):
        try:
            done = run(python, "-c", script, input=json.dumps(cases))
        except OSError:
            continue
        if done.returncode == 0:
            return json.loads(done.stdout)
    return None


class RealRecordTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.work.name, "record.json")
        cls.head = run("git", "-C", ROOT, "rev-parse", "HEAD").stdout.strip() or None  # as the runs start
        cls.done = run(sys.executable, os.path.join(ROOT, "scripts", "lib", "results.py"), "run", "--build", BUILD,
                       "--kind", "host", "--repeat", RUNS, "--json", cls.path)
        with open(cls.path, encoding="utf-8") as f:
            cls.kept = json.load(f)
        with open(KEPT, encoding="utf-8") as f:
            cls.twenty = json.load(f)
        library = os.path.join(cls.work.name, "library.json")
        subprocess.run([FORM_BENCH, "--benchmark_out=" + library, "--benchmark_out_format=json"],
                       stdout=subprocess.DEVNULL, check=True)
        with open(library) as f:
            cls.library = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def write(self, name, content):
        path = os.path.join(self.work.name, name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(content, f, ensure_ascii=False)
        return path

    def runs_of(self, name):
        return [e for e in self.kept["benchmarks"] if e["name"] == name and e["run_type"] == "iteration"]

    def test_each_run_of_each_time_is_the_number_it_printed(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        self.assertTrue(self.kept["ok"])
        first = "\n".join(p["output"][0] for p in self.kept["programs"])
        self.assertEqual(self.done.stdout.split("\n=== %d runs" % RUNS)[0], first)
        self.assertEqual(len(self.kept["benchmarks"]), 10 * (RUNS + 4))
        self.assertEqual({e["name"] for e in self.kept["benchmarks"] if e["run_type"] == "iteration"},
                         {form["name"] for _, _, form in reports.time_forms()})
        for program in self.kept["programs"]:
            self.assertEqual(len(program["output"]), RUNS)
            for index, output in enumerate(program["output"]):
                read = reports.parse_report(program["name"], output)
                for position, (form, _, value, _) in enumerate(read):
                    if form["kind"] != "time":
                        continue
                    entry = self.runs_of(form["name"])[index]
                    self.assertEqual((entry["repetition_index"], entry["repetitions"], entry["printed_unit"]),
                                     (index, RUNS, form["unit"]))
                    self.assertAlmostEqual(entry["real_time"] / 1e6, value, delta=value * 1e-12)
                    if "label" in entry:  # a search: its winner, on the two lines above
                        winner = (read[position - 2][2], read[position - 1][2])
                        self.assertEqual(entry["label"], "%d elements, block %d" % winner)
        self.assertEqual((self.kept["commit"], self.kept["build"], self.kept["build_type"]),
                         (self.head, "host", "Release"))

    def test_form_is_the_one_the_library_writes(self):
        """Every key the installed library writes, with its type, in its order, and its aggregates by
        its own definitions. The record has the form of Google Benchmark 1.7; an older library (1.5
        on Debian 11) writes fewer keys and aggregates, which the record holds as well; a newer one
        (1.9 on Debian 13) names its own version, which the record does not."""
        def kind(value):
            return type(value).__name__
        for key, value in self.library["context"].items():
            if key != "library_version":  # no version of the library: the library made no record
                self.assertEqual(kind(self.kept["context"].get(key)), kind(value), key)
        for ours, theirs in zip(self.kept["context"]["caches"], self.library["context"]["caches"]):
            self.assertEqual([(k, kind(v)) for k, v in ours.items()], [(k, kind(v)) for k, v in theirs.items()])
        library = {e.get("aggregate_name", "iteration"): e for e in self.library["benchmarks"]}
        for entry in self.kept["benchmarks"]:
            theirs = library.get(entry.get("aggregate_name", "iteration"))
            if theirs is None:  # an aggregate the older library does not write
                continue
            counters = ("bytes_per_second", "data_size", "block_size", "label")
            keys = [k for k in theirs if k in entry or k not in counters]
            self.assertEqual([k for k in entry if k in theirs], keys, entry["name"])
            self.assertEqual([kind(entry[k]) for k in keys], [kind(theirs[k]) for k in keys], entry["name"])
            for named in (entry, theirs):
                self.assertEqual(named["name"], named["run_name"] + ("_" + named.get("aggregate_name", "")).rstrip("_"))
        shape = [e.get("aggregate_name", "iteration") for e in self.library["benchmarks"]][3:]
        ours = [e.get("aggregate_name", "iteration") for e in self.kept["benchmarks"]
                if e["run_name"] == "gputune/copy/h2d_pinned"]
        self.assertEqual(ours[:RUNS], ["iteration"] * RUNS)
        self.assertEqual([name for name in ours[RUNS:] if name in shape], shape)
        # The aggregates, of times and of counters, by the library's own definitions.
        runs = [e for e in self.library["benchmarks"] if e["run_type"] == "iteration"]
        for name, function, unit in record.STATISTICS:
            if name not in library:
                continue
            for key in ("real_time", "bytes_per_second", "data_size", "block_size"):
                theirs = library[name][key]
                self.assertAlmostEqual(function([e[key] for e in runs]), theirs, delta=abs(theirs) * 1e-9 + 1e-12)
            self.assertEqual((library[name].get("aggregate_unit", unit), library[name]["iterations"]), (unit, 3))

    def test_compare_finds_a_slowdown_of_one_and_a_half(self):
        slow = self.write("slow.json", changed(self.twenty, 1.5))
        done = compare(KEPT, slow, "--fail-if-slower", 10)
        self.assertEqual((done.returncode, verdicts(done)), (1, ["slower"] * 10), done.stdout)
        self.assertIn("compare: slower by more than 10 % (p < 0.05): vecmat/dot_product/cuda (+50.0 %", done.stderr)
        self.assertEqual(compare(KEPT, slow, "--fail-if-slower", 60).returncode, 0)
        self.assertEqual(verdicts(compare(slow, KEPT)), ["faster"] * 10)
        done = compare(KEPT, KEPT, "--fail-if-slower", 10)
        self.assertEqual((done.returncode, verdicts(done), done.stderr), (0, ["within noise"] * 10, ""))

    def test_three_runs_against_three_give_no_verdict(self):
        three = self.write("3.json", changed(self.twenty, 1, 3))
        slow = self.write("3slow.json", changed(self.twenty, 1.5, 3))
        done = compare(three, slow)
        self.assertEqual((done.returncode, verdicts(done)), (0, ["too few runs"] * 10))
        self.assertIn("3 runs against 3 can give no p-value below 0.1, so none below 0.05; at least 4 runs in each",
                      done.stderr)
        done = compare(three, slow, "--fail-if-slower", 10)
        self.assertEqual(done.returncode, 2)
        self.assertRegex(done.stderr, r"\Acompare: too few runs to tell: 3 runs against 3 [^\n]*\n\Z")

    def test_p_values_are_scipys(self):
        names = {e["run_name"] for e in self.twenty["benchmarks"]}
        samples = [[e["real_time"] for e in self.twenty["benchmarks"] if e["name"] == name] for name in sorted(names)]
        with open(FIRST_VERSION) as f:
            thrust = [line["values"] for p in json.load(f)["programs"] for line in p["lines"]
                      if "Thrust" in line["label"] and line["kind"] == "time"]  # whole milliseconds: ties
        pairs = [(x, [v * 1.5 for v in x]) for x in samples] + [(x[:4], x[4:]) for x in samples] + \
            [(thrust[0], thrust[1]), (thrust[0][:3], thrust[0][3:]), ([1, 2, 3], [4, 5, 6]), ([6, 6, 6], [9, 9, 9])]
        cases = [(x, y, len(set(x + y)) == len(x + y)) for x, y in pairs]
        expected = scipy_p_values(cases)
        if expected is None:
            self.skipTest("SciPy is not installed (scripts/lib/install-deps test installs python3-scipy)")
        compared = 0
        for (x, y, exact), p in zip(cases, expected):
            _, ours, method = ranktest.mann_whitney(x, y)
            self.assertEqual(method, "exact" if exact else "normal")
            if p is not None:
                self.assertAlmostEqual(ours / p, 1.0, places=9, msg=(x, y))
                compared += 1
        self.assertGreaterEqual(compared, 3)

    def test_a_first_version_record_still_compares(self):
        done = compare(FIRST_VERSION, FIRST_VERSION)
        self.assertEqual((done.returncode, verdicts(done)), (0, ["within noise"] * 10))
        done = compare(FIRST_VERSION, self.path)
        self.assertEqual((done.returncode, len(verdicts(done))), (0, 10), done.stderr)
        self.assertIn("different builds: host (build type not recorded) and host (Release)", done.stderr)

    def test_units_are_converted_or_refused(self):
        micro = changed(self.twenty)
        for entry in micro["benchmarks"]:
            if entry["aggregate_unit" if "aggregate_unit" in entry else "time_unit"] in ("ns", "time"):
                entry.update(real_time=entry["real_time"] / 1000, cpu_time=entry["cpu_time"] / 1000, time_unit="us")
        self.assertEqual(verdicts(compare(KEPT, self.write("us.json", micro))), ["within noise"] * 10)
        for entry in micro["benchmarks"]:
            if entry["name"] == "gputune/copy/h2d_pinned":
                entry["printed_unit"] = "s"
        done = compare(KEPT, self.write("s.json", micro))
        self.assertEqual((done.returncode, len(verdicts(done))), (1, 9))
        self.assertIn("not compared, given in different units: gputune/copy/h2d_pinned (ms and s)", done.stderr)

    def test_another_gpu_driver_link_or_toolkit_is_warned_of(self):
        def on(uuid, release, generation, toolkit):
            kept = changed(self.twenty)
            kept.update(build="cuda", toolkit={"version": toolkit}, driver={"release": release, "cuda_version": "13.0"},
                        gpus=[{"name": "NVIDIA H100", "compute_capability": "9.0", "uuid": uuid,
                               "pcie": {"generation": generation, "width": 16}}])
            return self.write(uuid + ".json", kept)
        done = compare(on("GPU-1", "580.65.06", 5, "13.0.88"), on("GPU-2", "580.82.07", 4, "13.0.88"))
        warned = [text.split(":")[1] for text in done.stderr.splitlines()]
        self.assertEqual(warned, [" the records come from different %s" % what for what in
                                  ("GPUs", "PCIe links", "driver releases")], done.stderr)
        self.assertIn("PCIe 5 x16 and PCIe 4 x16", done.stderr)

    def test_plot_draws_a_picture(self):
        if all(run(python, "-c", "import matplotlib").returncode for python in ("python3", "/usr/bin/python3")):
            self.skipTest("matplotlib is not installed (scripts/lib/install-deps test installs python3-matplotlib)")
        picture = os.path.join(self.work.name, "r.png")
        done = compare(KEPT, self.write("slow.json", changed(self.twenty, 1.5)), "--plot", picture)
        self.assertEqual((done.returncode, len(verdicts(done))), (0, 10), done.stderr)
        with open(picture, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        self.assertGreater(os.path.getsize(picture), 20000)


class ReadingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.output = run(os.path.join(BUILD, "bin", "vecmat")).stdout

    def test_a_changed_or_missing_line_is_an_error_that_quotes_it(self):
        printed = self.output.splitlines(True)
        bad = printed[4].replace(" мс", " ms")
        with self.assertRaises(reports.Failure) as caught:
            reports.parse_report("vecmat", "".join(printed[:4] + [bad] + printed[5:]))
        self.assertIn("line 5 as %r" % bad.rstrip("\n"), str(caught.exception))
        with self.assertRaisesRegex(reports.Failure, "printed 7 lines; its report has 8"):
            reports.parse_report("vecmat", "".join(printed[:7]))
        with self.assertRaisesRegex(reports.Failure, "a line after its 8"):
            reports.parse_report("vecmat", self.output + "0\n")

    def test_a_failed_program_makes_a_failed_record_and_exit_1(self):
        with tempfile.TemporaryDirectory() as work:
            os.mkdir(os.path.join(work, "bin"))
            # vecmat's real first lines, then a failure as the programs report one.
            head = "".join(self.output.splitlines(True)[:2])
            for program, script in (("vecmat", "printf '%s'; echo 'vecmat: cudaMalloc: out of memory' >&2; exit 1"
                                     % head), ("gputune", "exit 0")):
                with open(os.path.join(work, "bin", program), "w") as f:
                    f.write("#!/bin/sh\n" + script + "\n")
                os.chmod(os.path.join(work, "bin", program), 0o755)
            path = os.path.join(work, "r.json")
            done = run(sys.executable, os.path.join(ROOT, "scripts", "lib", "results.py"), "run", "--build", work,
                       "--kind", "host", "--repeat", "3", "--json", path)
            self.assertEqual((done.returncode, done.stdout), (1, head))
            self.assertIn("vecmat: cudaMalloc: out of memory\n", done.stderr)
            self.assertIn("run: vecmat failed in run 1 of 3 (exit status 1)", done.stderr)
            with open(path) as f:
                kept = json.load(f)
            self.assertEqual((kept["ok"], kept["benchmarks"], kept["programs"][0]["failed_run"]["reason"]),
                             (False, [], "exit status 1"))
            done = compare(path, path)
            self.assertEqual(done.returncode, 1)
            self.assertIn("records a failed run", done.stderr)


class MachineTest(unittest.TestCase):
    def test_driver_gpus_and_the_fastest_pcie_link_seen(self):
        driver, gpus = machine.driver_and_gpus("driver 12040\nrelease 550.54.15\ngpu 90 NVIDIA H100\nuuid GPU-1\n"
                                               "pci 0000:B3:00.0\ngpu 86 NVIDIA A10\n", proc="/nonexistent")
        self.assertEqual(driver, {"release": "550.54.15", "cuda_version": "12.4", "kernel_module": None})
        self.assertEqual([(g["name"], g["compute_capability"], g["uuid"], g["pci_bus_id"]) for g in gpus],
                         [("NVIDIA H100", "9.0", "GPU-1", "0000:b3:00.0"), ("NVIDIA A10", "8.6", None, None)])
        with tempfile.TemporaryDirectory() as sysfs:
            folder = os.path.join(sysfs, "bus", "pci", "devices", "0000:b3:00.0")
            os.makedirs(folder)

            def put(name, value):  # whole, as sysfs shows a file, for the watch that reads meanwhile
                with open(os.path.join(sysfs, "new"), "w") as f:
                    f.write(value + "\n")
                os.replace(os.path.join(sysfs, "new"), os.path.join(folder, name))
            for name, value in (("current_link_speed", "2.5 GT/s PCIe"), ("current_link_width", "16"),
                                ("max_link_speed", "32.0 GT/s PCIe"), ("max_link_width", "16")):
                put(name, value)  # an idle GPU's link
            with machine.LinkWatch(gpus, sysfs, period=0.01) as watch:
                put("current_link_speed", "32.0 GT/s PCIe")  # while copying
                watch.sample()
                put("current_link_speed", "2.5 GT/s PCIe")
        self.assertEqual(gpus[0]["pcie"], {"generation": 5, "width": 16, "max_generation": 5, "max_width": 16})


if __name__ == "__main__":
    BUILD, FORM_BENCH = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main()
