"""Usage: scripts/compare OLD.json NEW.json [--fail-if-slower PCT] [--alpha P] [--plot FILE.png]

Compares two records of scripts/run --json, of either version (docs/results.md): a row per
measurement found in both, with the old and new medians, new/old, the p-value of a two-sided
Mann-Whitney U test on their runs and a verdict: "slower" or "faster" where p < 0.05 (--alpha
sets the level) and the medians differ, "within noise" otherwise, and "too few runs" where the
run counts cannot give such a p-value at all (3 against 3 give none below 0.1). Warns first
where the records come from different GPUs, PCIe links, driver releases, builds or toolkits.
--plot draws every measurement's runs, old beside new, with its verdict, into FILE.png
(matplotlib: scripts/lib/install-deps plot installs it where it is missing).

Exit status: 0; with --fail-if-slower, 1 when a measurement is significantly slower by more than
PCT percent and 2 when the runs are too few to tell; 1 on a record that cannot be read, records a
failed run, or gives a measurement in another unit than the other; 2 on a bad command line.
"""
import importlib
import os
import subprocess
import sys

import results

DEBIAN_PYTHON = "/usr/bin/python3"


def with_matplotlib(argv):
    """Where --plot is asked for and this Python has no matplotlib: installs Debian's, and where
    only Debian's own python3 then has it (another one first on PATH, pyenv's or a virtual
    environment's, does not see Debian's packages), goes on there."""
    if not any(word == "--plot" or word.startswith("--plot=") for word in argv):
        return
    try:
        import matplotlib  # noqa: F401
        return
    except ImportError:
        pass
    if subprocess.run([os.path.join(os.path.dirname(os.path.abspath(__file__)), "install-deps"), "plot"]).returncode:
        sys.exit(1)
    importlib.invalidate_caches()
    try:
        there = subprocess.run([DEBIAN_PYTHON, "-c", "import matplotlib"], stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        there = False
    if there and os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, os.path.abspath(__file__)] + argv)


if __name__ == "__main__":
    with_matplotlib(sys.argv[1:])
    sys.exit(results.main(["compare"] + sys.argv[1:]))
