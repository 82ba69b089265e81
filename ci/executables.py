"""What the executables of ci/check-cuda12's GPU build carry, one table row per fact with its
verdict: the device code (as cuobjdump in the Debian root lists it), the CUDA runtime linked
statically, the Thrust and CUB of CCCL 2.7.0 (their kernels' inline namespaces), and no C library
newer than Ubuntu 24.04's (the GLIBC symbol versions needed, and no GLIBCXX: libstdc++ is linked
statically). Each program built is first copied to COPY_TO, for scripts/gpu-check --also.

    python3 ci/executables.py ROOT BUILT COPY_TO

ROOT is the Debian root, BUILT the folder in it that holds vecmat and gputune. Exits with the number
of failed rows (a program not built counts as one)."""
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "lib"))
from checkout import output  # noqa: E402
from versions import version_key  # noqa: E402

DEVICE_CODE = "compute_52 PTX, sm_52 machine code"
NAMESPACES = {"vecmat": "CUB_200700_520_NS THRUST_200700_520_NS", "gputune": ""}  # gputune uses neither
NEWEST_GLIBC = "2.39"  # Ubuntu 24.04's


def device_code(listing):
    """The kinds of device code in `cuobjdump --list-elf --list-ptx`'s LISTING."""
    kinds = set()
    for line in listing.splitlines():
        elf = re.match(r"ELF file.*\.sm_([0-9]+)\.cubin$", line)
        ptx = re.match(r"PTX file.*\.sm_([0-9]+)\.ptx$", line)
        if elf:
            kinds.add("sm_%s machine code" % elf.group(1))
        if ptx:
            kinds.add("compute_%s PTX" % ptx.group(1))
    return ", ".join(sorted(kinds))


def needed_libraries(dynamic):
    """The shared libraries that `readelf -d`'s DYNAMIC section names, without their versions."""
    return re.findall(r"Shared library: \[(.*?)\.so[.0-9]*\]", dynamic)


def static_runtime(needed, symbols):
    """No libcudart needed, and the runtime's own code linked in (as a local symbol, when static)."""
    return not any("cudart" in name for name in needed) and bool(
        re.search(r" FUNC +[A-Z]+ +DEFAULT +[0-9]+ cudaMalloc$", symbols, re.M))


def namespaces(data):
    found = re.findall(rb"(?:THRUST|CUB)_[0-9]+_[0-9A-Z_]*NS", data)
    return " ".join(sorted({name.decode() for name in found}))


def libc_needs(versions):
    """From `readelf --version-info`: the figure (newest GLIBC and GLIBCXX needed) and whether it
    runs on an older C library: some GLIBC version (libc is linked dynamically), none newer than
    NEWEST_GLIBC, and no GLIBCXX."""
    def newest(prefix):
        found = sorted(set(re.findall(r"Name: %s_([0-9][0-9.]*)" % prefix, versions)), key=version_key)
        return found[-1] if found else None
    glibc, glibcxx = newest("GLIBC"), newest("GLIBCXX")
    figure = "newest %s, %s (at most GLIBC_%s)" % ("GLIBC_" + glibc if glibc else "", "GLIBCXX_" + glibcxx
                                                   if glibcxx else "no GLIBCXX", NEWEST_GLIBC)
    return figure, bool(glibc) and not glibcxx and version_key(glibc) <= version_key(NEWEST_GLIBC)


def rows(root, built, program):
    """The rows of PROGRAM, the file BUILT/PROGRAM in ROOT: (what, figure, passed) each."""
    path = os.path.join(root + built, program)
    needed = needed_libraries(output(["readelf", "-d", path]))
    found = namespaces(open(path, "rb").read())
    figure, old_libc = libc_needs(output(["readelf", "--version-info", "-W", path]))
    code = device_code(output(["chroot", root, "cuobjdump", "--list-elf", "--list-ptx", os.path.join(built, program)]))
    return [("device code", code, code == DEVICE_CODE),
            ("CUDA runtime", "static; shared: " + " ".join(needed),
             static_runtime(needed, output(["readelf", "-sW", path]))),
            ("Thrust, CUB", found or "none", found == NAMESPACES[program]),
            ("C library", figure, old_libc)]


def main(root, built, copy_to):
    failed = 0
    os.makedirs(copy_to, exist_ok=True)
    for program in NAMESPACES:
        if not os.path.isfile(os.path.join(root + built, program)):
            print("FAILED: no %s was built" % program, flush=True)
            failed += 1
            continue
        shutil.copy(os.path.join(root + built, program), copy_to)
        for what, figure, passed in rows(root, built, program):
            print("%-8s %-13s %-58s %s" % (program, what, figure, "ok" if passed else "FAILED"), flush=True)
            failed += not passed
    return failed


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: executables.py ROOT BUILT COPY_TO")
    sys.exit(min(main(*sys.argv[1:]), 100))
