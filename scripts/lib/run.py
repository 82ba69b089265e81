"""Usage: scripts/run [--repeat N] [--json FILE]

Builds vecmat and gputune and runs them: the GPU build where the CUDA driver reports a usable
GPU, otherwise the build on the host execution layer, whose times are CPU times. Neither build
holds the tests. The CUDA toolkit, CMake and Ninja are the machine's own where they fit, and are
brought into .tools/ where they don't; missing Debian or Ubuntu packages are installed (as
root, or with sudo where it asks no password) or named in one line. The build's output goes to
build/<preset>.log; only what failed is shown.

  --repeat N   run each program N times, in turns, and print a table of the times after the
               first run's lines
  --json FILE  write the record of the runs (docs/results.md)

Exit status: 0 when both programs ran to their end; a program's own status where it failed;
1 where the build could not be made (one line says why); 2 on a bad command line; 128 + the
signal's number when interrupted.
"""
import os
import re
import subprocess
import sys

import checkout
import gpus
import plan
from versions import ROOT


def arguments(words):
    """(repeat, json) from the command line, or a Failure with status 2."""
    repeat, record = 1, None
    while words:
        option, value, words = words[0], (words[1:2] or [""])[0], words[2:]
        if option == "--repeat" and re.fullmatch(r"[1-9][0-9]*", value):
            repeat = int(value)
        elif option == "--repeat":
            raise checkout.Failure("--repeat needs a number of runs, 1 or more: " + value, 2)
        elif option == "--json" and not value:
            raise checkout.Failure("--json needs a file", 2)
        elif option == "--json":
            record = os.path.abspath(value)
            if not os.access(os.path.dirname(record), os.W_OK):
                raise checkout.Failure("cannot write the record into " + os.path.dirname(record), 2)
        else:
            raise checkout.Failure("usage: scripts/run [--repeat N] [--json FILE]", 2)
    return repeat, record


def main(words):
    repeat, record = arguments(words)
    checkout.begin()
    answer = gpus.ask()
    if answer.status == 3:  # a driver that is there and fails: not a machine without a GPU
        raise checkout.Failure(answer.line)
    mode = "cuda" if answer.status == 0 else "host"
    if mode == "cuda":
        checkout.note("GPU found (compute capability %s); building for it" % " ".join(map(str, answer.capabilities)))
    else:
        checkout.note("no GPU found; running the host execution layer build: its times are CPU times")
    options = plan.ready([mode], "run-gpu" if mode == "cuda" else "run-host")[mode]
    build = os.path.join(ROOT, "build", mode)
    log = build + ".log"
    checkout.build_lock(build, log)
    checkout.logged(log, ["cmake", "--preset", mode, "-DBUILD_TESTS=OFF"] + plan.fresh(build, options) + options)
    checkout.logged(log, ["cmake", "--build", "--preset", mode, "--target", "vecmat", "gputune"])
    if repeat > 1 or record:
        results = os.path.join(ROOT, "scripts", "lib", "results.py")
        command = [sys.executable, results, "run", "--build", build, "--kind", mode, "--repeat", str(repeat)]
        return subprocess.call(command + (["--json", record] if record else []))
    status = subprocess.call([os.path.join(build, "bin", "vecmat")])
    if status == 0:
        print(flush=True)
        status = subprocess.call([os.path.join(build, "bin", "gputune")])
    return status


if __name__ == "__main__":
    checkout.main("scripts/run", lambda: main(sys.argv[1:]))
