"""Usage: scripts/test [PRESET...]

Builds with the tests, warnings as errors, and runs them. With no PRESET: the host and cuda
presets, then the host layer's tests again with block threads switched by Boost.Context (the
switch of machines other than x86-64). Tests labelled gpu are reported as skipped on a machine
without a GPU. PRESETs run only those: host, cuda, host-sanitize (AddressSanitizer and
UndefinedBehaviorSanitizer), host-race (ThreadSanitizer); the sanitizers' builds leave out the
test labelled slow, the whole gputune run. The CUDA toolkit, CMake, Ninja and packages are
chosen, brought or installed as scripts/run does.

Exit status: 0 when every test passed; the failing step's status otherwise (1 where one line
says why); 2 on an unknown preset; 128 + the signal's number when interrupted.
"""
import os
import sys

import checkout
import plan
from versions import ROOT

# The presets a developer may name, and the toolkit each builds with. The sanitizers' builds
# leave out the test labelled slow (the whole gputune run): under them it takes minutes, and its
# kernels and paths run in the unit tests.
PRESETS = {"cuda": "cuda", "host": "host", "host-sanitize": "host", "host-race": "host"}
SANITIZED = ("host-sanitize", "host-race")


def run(command):
    status = checkout.child(command)
    if status:
        raise checkout.Failure(None, status)


def configure(preset, build, options):
    """With the tests, warnings as errors, and --fresh where the build was configured with another
    toolkit before."""
    run(["cmake", "--preset", preset, "-B", build, "-DWARNINGS_AS_ERRORS=ON", "-DBUILD_TESTS=ON"]
        + plan.fresh(build, options) + options)


def main(presets):
    unknown = [preset for preset in presets if preset not in PRESETS]
    if unknown:
        raise checkout.Failure("no preset %s; the presets: %s" % (unknown[0], " ".join(PRESETS)), 2)
    whole = not presets
    presets = presets or ["host", "cuda"]
    checkout.begin()
    # The GPU build's toolkit is brought first: what it brings serves the host build too.
    options = plan.ready(sorted({PRESETS[preset] for preset in presets}), "test")
    for preset in presets:
        print("== %s: configure, build, test" % preset, flush=True)
        build = os.path.join(ROOT, "build", preset)
        checkout.build_lock(build)
        configure(preset, build, options[PRESETS[preset]])
        run(["cmake", "--build", build])
        run(["ctest", "--preset", preset, "--no-tests=error"] + (["-LE", "slow"] if preset in SANITIZED else []))
    if whole:
        print("== host, Boost.Context switch: the layer's tests", flush=True)
        build = os.path.join(ROOT, "build", "host-boost-switch")
        log = os.path.join(build, "unit_tests.log")
        checkout.build_lock(build, log)
        configure("host", build, ["-DHOST_LAYER_BOOST_SWITCH=ON"] + options["host"])
        run(["cmake", "--build", build, "--target", "unit_tests"])
        checkout.logged(log, [os.path.join(build, "bin", "unit_tests"), "--gtest_filter=Layer*"])
        with open(log) as f:
            print(f.read().splitlines()[-1])


if __name__ == "__main__":
    checkout.main("scripts/test", lambda: main(sys.argv[1:]))
