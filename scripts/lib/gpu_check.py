"""Usage: scripts/gpu-check [--log-dir DIR] [--also DIR]

Checks the GPU build on a machine with a GPU, offline, within a deadline fit for a short lease:
finds the toolkit, CMake and Ninja as scripts/run does, shows the tools' versions, configures
and builds the cuda preset with its tests, keeps the record of three runs of both programs, runs
the gpu tests (ctest -L gpu) and prints a table from ctest's JUnit report: a row per step and
test, with its verdict (ok, FAILED, skipped, timeout, not run), seconds and closing line.

  --log-dir DIR  where the files to copy back go (build/gpu-check): table, gpu (the GPU's
                 identity), results.json, junit.xml and logs.tar.gz (every raw output)
  --also DIR     also check vecmat and gputune built elsewhere (build/cuda12/bin, say)

GPU_CHECK_SECONDS (300) bounds the run but for the table: each step gets the time left and is
then ended with all it started; ctest gets --stop-time, which cuts each test's TIMEOUT.

Exit status: 0 when nothing failed (a skip, as where this machine cannot run a tool, fails
nothing); 1 otherwise, and at once, with its one line, where the CUDA driver is there but
fails; 2 on a bad command line; 77 at once where the CUDA driver reports no GPU; 130 when
interrupted (the table so far is printed).
"""
import glob
import os
import re
import shutil
import sys
import tarfile
import tempfile
import time

import checkout
import ctest_rows
import gpus
import plan
from versions import ROOT, capability_name, cmake_cache, read_text

USAGE = "usage: scripts/gpu-check [--log-dir DIR] [--also DIR]   (deadline: GPU_CHECK_SECONDS, 300)"


class Check:
    def __init__(self, limit, logdir, capabilities):
        self.started, self.limit, self.logdir, self.gpus = time.monotonic(), limit, logdir, capabilities
        self.logs, self.rows, self.tools = tempfile.mkdtemp(), [], ""

    def seconds(self):
        return int(time.monotonic() - self.started)

    def left(self):
        return self.limit - self.seconds()

    def row(self, name, verdict, seconds, line):
        self.rows.append((name, verdict, seconds, line))
        print(ctest_rows.FORM % (name, verdict, seconds, line), flush=True)

    def log(self, name):
        return os.path.join(self.logs, name)

    def step(self, name, reserve, log, figure, command):
        """Runs step NAME (COMMAND, for the time left but RESERVE seconds) and records its row: what
        FIGURE makes of its log where it succeeds, else why not (the deadline, its first error)."""
        started, seconds, status = self.seconds(), self.left() - reserve, 124
        open(log, "w").close()
        if seconds >= 5:
            status = checkout.child(command, log, seconds)
        text = read_text(log)
        if status == 0:
            self.row(name, "ok", self.seconds() - started, figure(text))
            return True
        first = re.search(r"^.*(Error|error|FAILED).*$", text, re.M)
        self.row(name, "FAILED", self.seconds() - started, "stopped by the deadline" if status == 124 else
                 first.group(0) if first else (text.splitlines() or [""])[-1])
        return False

    def versions(self, *tools):
        """"cmake 3.25.1, ninja 1.11.1, ...": the tools' versions, each given 5 s to answer."""
        said = []
        for tool in tools:
            name, log = os.path.basename(tool), self.log("version-" + os.path.basename(tool))
            if not shutil.which(tool):
                said.append(tool + " not found")
            elif checkout.child([tool, "--version"], log, 5) == 124:
                said.append(name + " did not answer in 5 s")
            else:
                found = re.search(r"(^|[ V])([0-9]+\.[0-9]+\.[0-9]+(\.[0-9]+)*)", read_text(log), re.M)
                said.append("%s %s" % (name, found.group(2) if found else "gave no version"))
        return ", ".join(said)

    def find_tools(self):
        """The toolkit, CMake and Ninja chosen as scripts/run chooses them (bringing them may ask
        pip), in a child bounded by the deadline but for the table's 20 s: the configure options,
        or None with a FAILED row."""
        started, log = self.seconds(), self.log("tools.log")
        status = checkout.child([sys.executable, os.path.abspath(__file__), "--tools"], log, max(self.left() - 20, 1))
        if status == 124:
            with open(log, "a") as f:
                f.write("stopped by the deadline\n")
        text = read_text(log)
        if status:  # its last line says why; a child that died without a word still gets its row
            last = (text.splitlines() or ["exit status %d" % status])[-1]
            self.row("tools", "FAILED", self.seconds() - started, last)
            return None
        os.environ["PATH"] = re.search(r"^PATH=(.*)$", text, re.M).group(1)
        return re.findall(r"^toolkit (.*)$", text, re.M)

    def identify(self):
        """The GPU's identity as the driver gives it to a CUDA program, and nvidia-smi's view where
        there is one (it lists every GPU, whatever CUDA_VISIBLE_DEVICES says)."""
        checkout.child([os.path.join(ROOT, "build", "cuda", "bin", "gpu_probe"), "--identity"],
                       self.log("identity.txt"), 15)
        smi = shutil.which("nvidia-smi")
        if smi:
            checkout.child([smi, "-q"], self.log("nvidia-smi.txt"), 20)
        driver = (read_text("/proc/driver/nvidia/version").splitlines() or [""])[0]
        smi = "== nvidia-smi -q\n" + read_text(self.log("nvidia-smi.txt")) if smi else ""
        with open(os.path.join(self.logdir, "gpu"), "w") as f:
            f.write("compute capabilities the CUDA driver reports: %s; CUDA_VISIBLE_DEVICES=%s\n%s%s%s" % (
                self.gpus, os.environ.get("CUDA_VISIBLE_DEVICES", "(unset)"), read_text(self.log("identity.txt")),
                driver + "\n" if driver else "", smi))

    def tests(self):
        """ctest -L gpu until 5 s before the deadline (its --stop-time in UTC), then a row for each
        test it lists."""
        stop_at, junit = self.started + self.limit - 5, os.path.join(self.logdir, "junit.xml")
        open(self.log("ctest.log"), "w").close()
        shutil.rmtree(os.path.join(ROOT, "build", "cuda", "gpu-logs"), ignore_errors=True)
        checkout.child(["ctest", "--preset", "cuda", "-N", "-L", "gpu"], self.log("tests.txt"), 20)
        remaining = stop_at - time.monotonic()
        if remaining >= 10:
            clock = time.strftime("%H:%M:%S", time.gmtime(time.time() + remaining))
            checkout.child(["env", "TZ=UTC0", "ctest", "--preset", "cuda", "-L", "gpu", "--no-tests=error",
                            "--stop-time", clock, "--output-junit", junit,
                            "--test-output-size-passed", "65536", "--test-output-size-failed", "1048576",
                            "--test-output-truncation", "head"], self.log("ctest.log"), remaining + 5)
        try:
            # ctest stops at a whole second of the clock, and may be back just before stop_at.
            late = time.monotonic() >= stop_at - 1
            found = ctest_rows.rows(self.log("tests.txt"), self.log("ctest.log"), junit, late)
        except Exception as error:  # a report that cannot be read fails the run, as a row
            found = [("ctest-report", "FAILED", 0, "unread: %s" % error)]
        for row in found:
            self.row(*row)

    def finish(self):
        """The table (also into the log folder) and the raw outputs packed beside it; whether
        nothing failed, timed out or did not run."""
        counts = {}
        for row in self.rows:
            counts[row[1]] = counts.get(row[1], 0) + 1
        cannot = sorted(set(re.findall(r"this machine cannot run ([a-z-]+)", " ".join(r[3] for r in self.rows))))
        identity = [re.sub(r"^device 0: ", "", line) for line in read_text(self.log("identity.txt")).splitlines()
                    if line.startswith(("device 0: ", "CUDA driver"))]
        gpu = "; ".join(identity) or "a GPU of compute capability %s (not identified)" % self.gpus
        table = ["gpu-check on %s; %d s of %d s" % (gpu, self.seconds(), self.limit),
                 "tools: " + (self.tools or "not found"),
                 "%-34s %-8s %5s  %s" % ("step or test", "result", "time", "closing line")]
        table += [ctest_rows.FORM % row for row in self.rows]
        cannot = "; this machine cannot run " + ", ".join(cannot) if cannot else ""
        counted = ", ".join("%d %s" % (counts[verdict], verdict) for verdict in sorted(counts))
        table.append("gpu-check: %s%s (files in %s)" % (counted, cannot, self.logdir))
        with open(os.path.join(self.logdir, "table"), "w") as f:
            f.write("\n".join(table) + "\n")
        gpu = os.path.join(self.logdir, "gpu")
        if not os.path.exists(gpu) or not os.path.getsize(gpu):
            with open(gpu, "w") as f:
                f.write("compute capabilities the CUDA driver reports: %s\n" % self.gpus)
        print("\n" + "\n".join(table), flush=True)
        cuda = os.path.join(ROOT, "build", "cuda")
        if os.path.isdir(os.path.join(cuda, "gpu-logs")):
            shutil.copytree(os.path.join(cuda, "gpu-logs"), self.log("gpu-logs"))
        for path in glob.glob(os.path.join(cuda, "Testing", "Temporary", "LastTest*.log")):
            shutil.copy(path, self.logs)
        with tarfile.open(os.path.join(self.logdir, "logs.tar.gz"), "w:gz") as packed:
            packed.add(self.logs, ".")
        shutil.rmtree(self.logs, ignore_errors=True)
        return not any(row[1] in ("FAILED", "timeout", "not run") for row in self.rows)


def configured(text):
    found = re.findall(r"^-- (nvcc [0-9.]+|CCCL [0-9.]+)[: ]|^-- CUDA architectures: (.*)$", text, re.M)
    return ", ".join(tool or "architectures " + architectures for tool, architectures in found)


def pinned_copy(text):
    found = re.search(r"^gputune +(H2D pinned time) +(.*)$", text, re.M)
    return "%s: %s" % (found.group(1), re.sub(" +", " ", found.group(2))) if found else ""


def tools():
    """In the child of find_tools: the toolkit, CMake and Ninja, as PATH= and toolkit lines."""
    options = plan.ready(["cuda"])["cuda"]  # no system packages: it checks the machine as it is
    nvcc = next(option.split("=", 1)[1] for option in options if option.startswith("-DCMAKE_CUDA_COMPILER="))
    print("PATH=%s:%s" % (os.path.dirname(nvcc), os.environ["PATH"]))
    print("".join("toolkit %s\n" % option for option in options), end="")


def main(words):
    logdir = also = None
    while words:
        if words[0] not in ("--log-dir", "--also") or len(words) < 2:
            raise checkout.Failure(USAGE, 2)
        if words[0] == "--also" and not os.path.isdir(words[1]):
            raise checkout.Failure("--also needs a folder: " + words[1], 2)
        logdir, also = (words[1], also) if words[0] == "--log-dir" else (logdir, os.path.realpath(words[1]))
        words = words[2:]
    limit = os.environ.get("GPU_CHECK_SECONDS", "300")
    if not re.fullmatch(r"[1-9][0-9]*", limit):
        raise checkout.Failure("GPU_CHECK_SECONDS must be a whole number of seconds", 2)
    answer = gpus.ask()
    if answer.status == 3:
        raise checkout.Failure(answer.line + "; nothing was checked")
    if answer.status != 0:
        raise checkout.Failure("no GPU found (the CUDA driver reports none); nothing was checked", 77)
    logdir = os.path.abspath(logdir or os.path.join(ROOT, "build", "gpu-check"))
    os.makedirs(logdir, exist_ok=True)
    for name in ("table", "gpu", "junit.xml", "logs.tar.gz", "results.json"):
        if os.path.exists(os.path.join(logdir, name)):
            os.remove(os.path.join(logdir, name))
    os.chdir(ROOT)
    check = Check(int(limit), logdir, " ".join(capability_name(c) for c in answer.capabilities))
    try:
        options = check.find_tools()
        print("gpu-check: GPUs of compute capability %s; deadline %s s; files in %s" % (check.gpus, limit, logdir),
              flush=True)
        if options is not None:
            check.tools = check.versions("cmake", "ninja", "nvcc")
            build = os.path.join(ROOT, "build", "cuda")
            if check.step("configure", 20, check.log("configure.log"), configured, [
                    "cmake", "--preset", "cuda", "-DWARNINGS_AS_ERRORS=OFF", "-DBUILD_TESTS=ON",
                    "-DGPU_CHECK_ALSO=" + (also or "")] + plan.fresh(build, options) + options) and check.step(
                    "build", 15, check.log("build.log"), lambda t: "%d build steps" % len(
                        re.findall(r"^\[[0-9]*/[0-9]*\]", t, re.M)), ["cmake", "--build", "--preset", "cuda"]):
                cache = cmake_cache(build)
                check.tools += ", " + check.versions(cache.get("GPU_COMPUTE_SANITIZER", "compute-sanitizer"),
                                                     cache.get("GPU_NCU", "ncu"))
                check.identify()
                check.step("results.json", 20, check.log("results.log"), pinned_copy, [
                    sys.executable, os.path.join(ROOT, "scripts", "lib", "results.py"), "run", "--build", build,
                    "--kind", "cuda", "--repeat", "3", "--json", os.path.join(logdir, "results.json"), "--name",
                    "gpu-check"])
                check.tests()
    except checkout.Interrupted:
        check.row("gpu-check", "FAILED", check.seconds(), "interrupted")
        check.finish()
        return 130
    return 0 if check.finish() else 1


if __name__ == "__main__":
    if sys.argv[1:] == ["--tools"]:
        checkout.main("scripts/gpu-check", tools)
    checkout.main("scripts/gpu-check", lambda: main(sys.argv[1:]))
