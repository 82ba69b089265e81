"""The formulas the scripts share: CUDA and CCCL version numbers, compute capabilities, version
order, and what a build's CMake files hold. Python 3.9, standard library only."""
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def cuda_name(number):
    """"12.4" for the CUDA version number 12040, as the driver and CUDART_VERSION give it."""
    return "%d.%d" % (number // 1000, number % 1000 // 10)


def cuda_number(name):
    """12040 for "12.4" or "12.4.131"."""
    major, minor = (name.split(".") + ["0"])[:2]
    return int(major) * 1000 + int(minor) * 10


def capability_name(capability):
    """"9.0" for the compute capability 90, "12.0" for 120."""
    return "%d.%d" % (capability // 10, capability % 10)


def cccl_name(number):
    """"2.7.0" for THRUST_VERSION 200700."""
    return "%d.%d.%d" % (number // 100000, number // 100 % 1000, number % 100)


def cccl_number(name):
    """200700 for "2.7" or "2.7.0"."""
    major, minor, patch = [int(part) for part in (name.split(".") + ["0", "0"])[:3]]
    return major * 100000 + minor * 100 + patch


def version_key(name):
    """A key that orders versions as numbers ("13.0.88" after "12.10"); None orders first."""
    return tuple(int(part) for part in re.findall(r"[0-9]+", name or ""))


def cccl_minimum():
    """The oldest CCCL the code builds with, as the build itself states it (SupportedCccl.cmake)."""
    text = read_text(os.path.join(ROOT, "cmake", "SupportedCccl.cmake"))
    return re.search(r"set\(GPU_CCCL_MINIMUM ([0-9.]+)\)", text).group(1)


def read_text(path):
    """The file's text, or "" where it cannot be read."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def header_number(path, name):
    """The number a header #defines NAME as (CUDART_VERSION, THRUST_VERSION), or None."""
    found = re.search(r"^#define %s +([0-9]+)" % name, read_text(path), re.M)
    return int(found.group(1)) if found else None


def cmake_cache(build):
    """NAME -> value of the build folder's CMakeCache.txt ("NAME:TYPE=value"), NOTFOUND left out."""
    text = read_text(os.path.join(build, "CMakeCache.txt"))
    found = re.findall(r"^([A-Za-z_][A-Za-z0-9_]*):[A-Z]+=(.*)$", text, re.M)
    return {name: value for name, value in found if not value.endswith("NOTFOUND")}


def cmake_compiler(build, language):
    """NAME -> value of the compiler file CMake wrote for LANGUAGE (CXX, CUDA) in the build folder."""
    cache = cmake_cache(build)
    version = ".".join(cache.get("CMAKE_CACHE_%s_VERSION" % part, "") for part in ("MAJOR", "MINOR", "PATCH"))
    path = os.path.join(build, "CMakeFiles", version, "CMake%sCompiler.cmake" % language)
    return dict(re.findall(r'^set\(([A-Za-z_][A-Za-z0-9_]*) "(.*)"\)$', read_text(path), re.M))
