"""The CUDA toolkits of this machine: the one the user names, the others found, and what each holds.

A toolkit is a folder with the runtime's headers (and bin/nvcc for the GPU build), or an nvcc, whose
own folder nvcc names (`nvcc --dryrun` shows it as _HERE_, so that a wrapper such as Debian's
/usr/bin/nvcc is seen through). NVIDIA's PyPI wheels, installed with pip, make one too: a CUDA 13
set in nvidia/cu13/, and a CUDA 12 set in nvidia/cuda_runtime/ (the runtime's headers),
nvidia/cuda_nvcc/ (the crt headers and ptxas, and no nvcc) and nvidia/cuda_cccl/ (CCCL)."""
import glob
import os
import re

import wheels
from checkout import output
from versions import ROOT, cmake_cache, cuda_name, header_number

BROUGHT = "13.0"  # the CUDA version brought from its wheels where none here fits
NAMES = ("CUDACXX", "CUDA_HOME", "CUDA_PATH")  # how a user names a toolkit, the first that is set winning


class Toolkit:
    def __init__(self, root=None, nvcc=None):
        self.root, self.nvcc = root, nvcc
        self.version = self.problem = self.oldest = self.newest = self.cccl_dir = None
        self.includes = []  # the runtime's headers' folder, then the crt headers' where they lie apart
        self.lacks = []  # headers the host build needs that it does not have
        self.cccl = 0  # THRUST_VERSION, 0 where there is no CCCL
        self.wheels12 = False  # CUDA 12's wheels from PyPI, which hold no nvcc


def brought_dir(mode):
    """Where the wheels' toolkit lives once brought, for the cuda or host build."""
    return os.path.join(ROOT, ".tools", "cuda-" + BROUGHT + ("" if mode == "cuda" else "-host"))


def named(environment):
    """(VARIABLE, VALUE) for the toolkit the user names, or None."""
    return next(((name, environment[name]) for name in NAMES if environment.get(name)), None)


def _pypi(folder):
    """The nvidia/ folder of pip's wheels that FOLDER is or lies in, or None."""
    for candidate in (folder, os.path.dirname(folder)):
        if os.path.isdir(os.path.join(candidate, "cuda_runtime", "include")):
            return candidate
    return None


def inspect(path):
    """The Toolkit that PATH (a folder or an nvcc) is, or None where it is none."""
    found = Toolkit()
    if os.path.isdir(path):
        found.root = path
        pypi = _pypi(path)
        if pypi and not os.path.isdir(os.path.join(pypi, "cu13")):
            return _inspect_wheels12(pypi)
        if pypi:
            found.root = os.path.join(pypi, "cu13")
        if os.access(os.path.join(found.root, "bin", "nvcc"), os.X_OK):
            found.nvcc = os.path.join(found.root, "bin", "nvcc")
    elif os.access(path, os.X_OK):
        found.nvcc = path
    if found.nvcc:
        version = re.search(r"release [0-9.]*, V([0-9.]*)", output([found.nvcc, "--version"]))
        dry_run = output([found.nvcc, "--dryrun", "-c", "-x", "cu", "/dev/null", "-o", "/dev/null"])
        here = re.search(r"^#\$ _HERE_=(.*)$", dry_run, re.M)
        if not version or not here:
            found.problem = "its nvcc (%s) does not run" % found.nvcc
        else:
            found.version = version.group(1)
            found.root = found.root or os.path.dirname(here.group(1))
            listed = output([found.nvcc, "--list-gpu-arch"])
            architectures = sorted(int(n) for n in re.findall(r"[0-9]+$", listed, re.M))
            if architectures:
                found.oldest, found.newest = architectures[0], architectures[-1]
    if not found.root or not os.path.isdir(found.root):
        return None
    found.root = os.path.realpath(found.root)
    # Debian's and Ubuntu's own toolkit keeps its headers in /usr/include.
    system = ["/usr/include"] if found.root == "/usr/lib/nvidia-cuda-toolkit" else []
    for folder in [os.path.join(found.root, "include")] + sorted(glob.glob(found.root + "/targets/*/include")) + system:
        if os.path.isfile(os.path.join(folder, "cuda_runtime_api.h")):
            _headers(found, folder, folder)
            break
    return found if found.version else None


def _headers(found, runtime, crt, cccl=None):
    """Reads what the header folders RUNTIME, CRT and CCCL (or RUNTIME and RUNTIME/cccl) give."""
    found.includes = [runtime] + ([crt] if crt and crt != runtime else [])
    found.lacks = [header for header, folder in (("cuda_runtime.h", runtime), ("crt/host_config.h", crt))
                   if not folder or not os.path.isfile(os.path.join(folder, header))]
    number = header_number(os.path.join(runtime, "cuda_runtime_api.h"), "CUDART_VERSION")
    found.version = found.version or (number and cuda_name(number))
    for folder in ([cccl] if cccl else [runtime, os.path.join(runtime, "cccl")]):
        if os.path.isfile(os.path.join(folder, "thrust", "version.h")):
            found.cccl = header_number(os.path.join(folder, "thrust", "version.h"), "THRUST_VERSION") or 0
            break


def _inspect_wheels12(pypi):
    """CUDA 12 from PyPI: the runtime's headers, the crt headers of the nvcc wheel, its CCCL wheel."""
    found = Toolkit(os.path.realpath(pypi))
    found.wheels12 = True
    crt = os.path.join(found.root, "cuda_nvcc", "include")
    cccl = os.path.join(found.root, "cuda_cccl")
    _headers(found, os.path.join(found.root, "cuda_runtime", "include"), crt if os.path.isdir(crt) else None,
             os.path.join(cccl, "include"))
    if found.cccl:
        found.cccl_dir = os.path.join(cccl, "lib", "cmake", "cccl")
    return found if found.version else None


def configured(mode):
    """The toolkit build/MODE was configured with: its nvcc, or its folder for the host build."""
    variable = "CMAKE_CUDA_COMPILER" if mode == "cuda" else "CUDAToolkit_ROOT"
    return cmake_cache(os.path.join(ROOT, "build", mode)).get(variable)


def candidates(mode, environment):
    """Every toolkit found, as a folder or an nvcc, in the order found: the one the build was
    configured with first, so that of equal versions it stays; then every nvcc on PATH, the
    folders CUDA_TOOLKIT_DIRS names (/usr/local/cuda and /usr/local/cuda-* unless set), and what
    an earlier run brought (the whole toolkit serves either build, its headers only the host's;
    the host build takes these first, so that it stays on what it was built with)."""
    found = [configured(mode)]
    found += [os.path.join(folder, "nvcc") for folder in environment.get("PATH", "").split(os.pathsep)
              if folder and os.access(os.path.join(folder, "nvcc"), os.X_OK)]
    folders = environment.get("CUDA_TOOLKIT_DIRS")
    found += (folders.split() if folders is not None else ["/usr/local/cuda"] + sorted(glob.glob("/usr/local/cuda-*")))
    found += [os.path.join(folder, "nvidia", "cu13") for folder in (brought_dir(mode), brought_dir("cuda"))
              if wheels.brought(folder)]
    return [path for path in found if path and os.path.exists(path)]


def why_none(path):
    """Why PATH, which a user named, is no toolkit (inspect gave None)."""
    if not os.path.exists(path):
        return "it does not exist"
    if os.path.isdir(path):
        return "it holds neither bin/nvcc nor include/cuda_runtime_api.h"
    return "it is no nvcc that runs here"
