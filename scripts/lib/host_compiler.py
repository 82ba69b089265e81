"""The host compiler nvcc compiles with, chosen by having nvcc compile a one-line kernel with it.

nvcc refuses a GCC or Clang newer than its version supports (its crt/host_config.h stops with
"#error -- unsupported GNU version!"), which neither `nvcc --version` nor `nvcc --dryrun` shows, as
they run no host compiler. Each verdict is kept in .tools/host-compilers/, under a hash of the
nvcc and the compiler with their versions, so that each pair is compiled once."""
import hashlib
import os
import re
import shutil
import tempfile

import checkout
from checkout import output
from versions import ROOT, version_key


def described(compiler):
    """"gcc (GCC 14.2.0)": COMPILER as it is named, and what it is."""
    if not shutil.which(compiler):
        return compiler + " (not installed)"
    version = (output([compiler, "-dumpfullversion"]) or output([compiler, "-dumpversion"])).strip()
    kind = "Clang" if "clang" in output([compiler, "--version"]).split("\n")[0] else "GCC"
    return "%s (%s %s)" % (compiler, kind, version or "of an unknown version")


def refusal(nvcc, compiler):
    """None where NVCC compiles a kernel with COMPILER (None: its default), else why not: nvcc's
    own reason where it refuses the compiler's version, or the first error."""
    used = compiler or "gcc"
    key = hashlib.sha256("\n".join([nvcc + " " + (compiler or "default"), output([nvcc, "--version"]),
                                    shutil.which(used) or "", output([used, "--version"])]).encode()).hexdigest()[:16]
    kept = os.path.join(ROOT, ".tools", "host-compilers", key)
    try:
        with open(kept) as f:
            return f.read() or None
    except OSError:
        pass
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "probe.cu"), "w") as f:
            f.write("__global__ void probe() {}\n")
        command = [nvcc] + (["-ccbin", compiler] if compiler else [])
        command += ["-c", work + "/probe.cu", "-o", work + "/probe.o"]
        status = checkout.child(command, work + "/log", seconds=120)
        with open(work + "/log", errors="replace") as f:
            log = f.read()
    reason = ""
    if status:
        reason = re.search(r"#error -- *(.*)", log)
        reason = re.sub(r"! *$", "", re.sub(r" The nvcc flag.*", "", reason.group(1))) if reason else None
        reason = reason or next((text for text in log.splitlines() if re.search("error|not found", text, re.I)),
                                "nvcc exited with status %d" % status)
    if status != 124:  # a probe that ran out of time may have met the machine's load: not kept
        try:
            os.makedirs(os.path.dirname(kept), exist_ok=True)
            with open(kept + ".%d" % os.getpid(), "w") as f:
                f.write(reason)
            os.replace(kept + ".%d" % os.getpid(), kept)
        except OSError:
            pass
    return reason or None


def choose(nvcc, version, environment):
    """The host compiler to name to nvcc: CUDAHOSTCXX where the user names one (it must then be
    accepted); None for nvcc's own default (gcc on PATH) where that is accepted; else the newest
    g++-N on PATH that nvcc accepts, with a note. Otherwise a Failure that names the compiler, its
    version and nvcc's reason."""
    named = environment.get("CUDAHOSTCXX")
    if named:
        reason = refusal(nvcc, named)
        if reason:
            raise checkout.Failure("CUDAHOSTCXX names %s, which nvcc %s does not accept: %s; name another host "
                                   "compiler, or unset CUDAHOSTCXX" % (described(named), version, reason))
        return named
    refused = refusal(nvcc, None)
    if not refused:
        return None
    versioned = set()
    for folder in environment.get("PATH", "").split(os.pathsep):
        try:
            versioned |= {name for name in os.listdir(folder) if re.fullmatch(r"g\+\+-[0-9]+", name)}
        except OSError:
            pass
    for candidate in sorted(versioned, key=version_key, reverse=True):
        if not refusal(nvcc, candidate):
            checkout.note("nvcc %s does not accept its default host compiler, %s: %s; building with %s (CUDAHOSTCXX "
                          "names another)" % (version, described("gcc"), refused, described(candidate)))
            return shutil.which(candidate)
    limit = re.search(r"later than ([0-9]+)", refused)
    raise checkout.Failure("nvcc %s does not accept the host compiler %s: %s; install %sg++-%s (it is then taken), or "
                           "name an accepted compiler with CUDAHOSTCXX" % (
                               version, described("gcc"), refused, "GCC %s or older, as " % limit.group(1) if limit
                               else "", limit.group(1) if limit else "N"))
