"""One row for each test ctest lists, from its JUnit report: the test's name, its verdict (ok,
FAILED, skipped, timeout, not run), its seconds and its closing line (its last line of output, or
why it did not run). The same rows from CMake 3.25 to 4.x, whose reports differ in their messages.

    python3 ctest_rows.py [--late] LISTING CONSOLE JUNIT

LISTING is `ctest -N`'s output; CONSOLE is ctest's own log, which alone names a timeout under
CMake 3.x (4.x names it in the report too); JUNIT is --output-junit's file (/dev/null if none).
--late: the run reached its stop time, so that a test missing from the report was never started."""
import re
import sys
import xml.etree.ElementTree as ElementTree

from versions import read_text

FORM = "%-34s %-8s %4ds  %s"


def rows(listing, console, junit, late):
    """The rows, as (name, verdict, seconds, closing line)."""
    order = re.findall(r"^ *Test +#[0-9]+: (.*)$", read_text(listing), re.M)
    timed_out = set(re.findall(r"Test +#[0-9]+: (\S+) .*\*\*\*Timeout", read_text(console)))
    cases = {}
    try:
        text = read_text(junit)
        for case in ElementTree.fromstring(text).iter("testcase") if text.strip() else []:
            mark = case.find("failure") if case.find("failure") is not None else case.find("skipped")
            out = [line for line in (case.findtext("system-out") or "").split("\n") if line.strip()]
            cases[case.get("name")] = (case.get("status", ""), mark.get("message", "") if mark is not None else "",
                                       float(case.get("time") or 0), out[-1].rstrip("\r") if out else "")
    except ElementTree.ParseError:
        pass
    if not order:
        return [("ctest", "FAILED", 0, "it lists no tests")]
    found = []
    for name in order:
        status, message, seconds, last = cases.get(name, ("", "", 0, ""))
        verdict = "ok" if status == "run" else "not run"
        if status == "fail" and (message == "Timeout" or name in timed_out):
            verdict, last = "timeout", "timed out" + ("; last line: " + last if last else "")
        elif status == "fail":
            verdict = "FAILED"
        elif message.startswith("SKIP_"):
            verdict = "skipped"
        elif not status:
            last = "not started: the deadline came first" if late else "no result from ctest"
        elif not last:
            last = message
        found.append((name, verdict, int(seconds + 0.5), last))
    return found


if __name__ == "__main__":
    late = sys.argv[1:2] == ["--late"]
    for row in rows(*sys.argv[1 + late:4 + late], late=late):
        print(FORM % row)
