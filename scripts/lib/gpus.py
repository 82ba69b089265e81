"""The GPUs and the CUDA version the driver reports, as scripts/lib/find-gpu asks the driver."""
import os
import re
import subprocess

from versions import ROOT

FIND_GPU = os.path.join(ROOT, "scripts", "lib", "find-gpu")


class Answer:
    """find-gpu's answer. status: 0 GPUs found, 1 none, 2 a driver and no compiler to ask it
    with, 3 a driver that fails (line says how). driver: the CUDA version number it supports, or
    None; gpus: (compute capability, name) of each GPU; lines: the whole answer."""

    def __init__(self, status, text):
        self.status, self.lines = status, text.splitlines()
        self.line = text.strip() if status == 3 else None
        driver = re.search(r"^driver ([0-9]+)$", text, re.M)
        self.driver = int(driver.group(1)) if driver and status == 0 else None
        found = re.findall(r"^gpu ([0-9]+) ?(.*)$", text, re.M) if status == 0 else []
        self.gpus = [(int(capability), name) for capability, name in found]
        self.capabilities = [cc for cc, _ in self.gpus]


def ask():
    """What the driver reports (find-gpu --describe)."""
    try:
        done = subprocess.run([FIND_GPU, "--describe"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              universal_newlines=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return Answer(1, "")
    return Answer(done.returncode, done.stdout)
