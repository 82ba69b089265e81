"""CMake (as new as CMakeLists.txt asks) and Ninja, first on PATH.

The system's are used when they are good enough. Otherwise (Ubuntu 22.04 ships CMake 3.22.1, say)
pinned CMake and Ninja wheels are unpacked into the checkout's own .tools/ folder, which git
ignores, and that folder goes first on PATH for this run only. Nothing of the system's is replaced,
and nothing needs root."""
import os
import re
import shutil
import subprocess

import checkout
import wheels
from versions import ROOT, read_text, version_key

CMAKE, NINJA = "3.31.10", "1.13.0"


def cmake_minimum():
    """The oldest CMake the project configures with: its cmake_minimum_required."""
    text = read_text(os.path.join(ROOT, "CMakeLists.txt"))
    return re.search(r"cmake_minimum_required\(VERSION ([0-9.]+)", text).group(1)


def cmake_version():
    """The first line `cmake --version` prints, or None."""
    return checkout.output(["cmake", "--version"]).split("\n")[0] or None


def cmake_new_enough():
    found = re.match(r"cmake version ([0-9][0-9.]*)", cmake_version() or "")
    return bool(found) and version_key(found.group(1)) >= version_key(cmake_minimum())


def lacking():
    """Whether CMake or Ninja must be brought (and so pip is needed)."""
    return not cmake_new_enough() or not shutil.which("ninja")


def install_deps(job, wheels_needed=False):
    """Installs the packages JOB needs (scripts/lib/install-deps), pip too where wheels are to be
    brought; ends the run where they are missing and cannot be installed (install-deps said why)."""
    pip = ["pip"] if wheels_needed or lacking() else []
    status = subprocess.call([os.path.join(ROOT, "scripts", "lib", "install-deps"), job] + pip)
    if status:
        raise checkout.Failure(None, status)


def use():
    """Makes `cmake` and `ninja` the first on PATH, bringing them into .tools if needed."""
    tools = os.path.join(ROOT, ".tools")
    first = []
    if not cmake_new_enough():
        folder = os.path.join(tools, "cmake-" + CMAKE)
        if not wheels.brought(folder):
            checkout.note("CMake %s or newer is needed (%s); bringing CMake %s into %s" % (
                cmake_minimum(), cmake_version() or "none found", CMAKE, tools))
            wheels.bring(folder, ["cmake==" + CMAKE], "CMake " + CMAKE, wheels.runnable("cmake/data/bin/*"))
        first.append(os.path.join(folder, "cmake", "data", "bin"))
    if not shutil.which("ninja"):
        folder = os.path.join(tools, "ninja-" + NINJA)
        if not wheels.brought(folder):
            checkout.note("Ninja is not installed; bringing Ninja %s into %s" % (NINJA, tools))
            wheels.bring(folder, ["ninja==" + NINJA], "Ninja " + NINJA, wheels.runnable("ninja-*.data/scripts/ninja"))
        first.append(os.path.join(folder, "ninja-%s.data" % NINJA, "scripts"))
    os.environ["PATH"] = os.pathsep.join(first + [os.environ.get("PATH", "")])


if __name__ == "__main__":  # for the scripts in ci/ and tests: prints the PATH that use() makes
    checkout.main(os.environ.get("BUILD_TOOLS_COMMAND", "build_tools.py"), lambda: print(use() or os.environ["PATH"]))
