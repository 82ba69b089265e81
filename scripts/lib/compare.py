"""Usage: scripts/compare OLD.json NEW.json [--fail-if-slower PCT]

Compares two records of scripts/run --json: a row per measurement found in both, with the old
and new medians, their ratio and a verdict ("faster", "slower", or "within noise" where the
change is no larger than the larger of the two spreads). Warns first where the records come
from different GPUs, builds or toolkits.

Exit status: 0; 1 when a measurement is slower by more than PCT percent and beyond the noise,
and on a record that cannot be read or records a failed run; 2 on a bad command line.
"""
import sys

import results

if __name__ == "__main__":
    sys.exit(results.main(["compare"] + sys.argv[1:]))
