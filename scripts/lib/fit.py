"""Whether a CUDA toolkit fits a build on this machine, and the words that say why not.

A toolkit fits the cuda build when it is CUDA 12.0 or newer, its nvcc runs, it can build machine
code for every GPU the driver reports (neither older than its oldest architecture nor newer than
its newest), and the driver supports its major CUDA version: a 12.8 build runs on a driver for
12.4 from its machine code (CUDA 12's minor-version compatibility), which a note says. Where the
driver reports no GPU, only the first two apply. It fits the host build when it has every header
that build needs. CUDA 13 needs CCCL 3, which it carries."""
from versions import capability_name, cuda_name, cuda_number

WRITTEN_FOR = "12.8"  # the CUDA 12 the programs are written for
BROUGHT_OLDEST = 75  # the oldest compute capability CUDA 13 builds for
BROUGHT_DRIVER = 13000  # the driver CUDA 13 needs: R580 or newer


def misfit(toolkit, mode, gpus, driver):
    """Why TOOLKIT does not fit MODE (cuda, host), or None. GPUS: the compute capabilities the
    driver reports; DRIVER: the CUDA version number it supports (None where it does not say)."""
    number = cuda_number(toolkit.version)
    if number < 12000:
        return "CUDA %s is older than 12.0" % toolkit.version
    if mode == "host" and not toolkit.includes:
        return "it has no CUDA runtime headers"
    if mode == "host" and toolkit.lacks:
        where = toolkit.wheels12 and "crt/host_config.h" in toolkit.lacks
        return "it lacks %s%s" % (" and ".join(toolkit.lacks),
                                  ", which NVIDIA's nvcc wheel carries (nvidia-cuda-nvcc-cu12)" if where else "")
    if mode == "cuda" and toolkit.wheels12:
        return ("NVIDIA's CUDA 12 wheels carry no compiler (nvidia-cuda-nvcc-cu12 holds only ptxas); a CUDA 12 "
                "toolkit comes from NVIDIA's installers or the system's packages (nvidia-cuda-toolkit), CUDA 13 from "
                "its wheels")
    if mode == "cuda" and not toolkit.nvcc:
        return "it has no nvcc"
    if mode == "cuda" and toolkit.problem:
        return toolkit.problem
    if number >= 13000 and toolkit.cccl < 300000:
        return "it has no CCCL 3"
    if mode == "host":
        return None
    for gpu in gpus:
        if toolkit.oldest and gpu < toolkit.oldest:
            return "cannot target compute capability " + capability_name(gpu)
        if toolkit.newest and gpu > toolkit.newest:
            return "cannot build machine code for compute capability %s (its newest is %s)" % (
                capability_name(gpu), capability_name(toolkit.newest))
    # Within one major version the driver runs what a newer minor version built, from its machine
    # code; across major versions it cannot.
    if gpus and driver and driver // 1000 < number // 1000:
        return "the driver supports CUDA %s only" % cuda_name(driver)
    return None


def minor_version_note(toolkit, driver):
    """The note for a toolkit of a newer minor version than the driver supports, or None."""
    if driver and driver < cuda_number(toolkit.version):
        return ("the driver supports CUDA %s, older than CUDA %s: the programs run on it from the machine code built "
                "for each GPU here (minor-version compatibility); its PTX, for newer GPUs, would need a newer driver"
                % (cuda_name(driver), toolkit.version))
    return None


def brought_fits(mode, gpus, driver):
    """Whether CUDA 13, brought from its wheels, builds for and runs on this machine."""
    return all(gpu >= BROUGHT_OLDEST for gpu in gpus) and (mode != "cuda" or not gpus or not driver or
                                                           driver >= BROUGHT_DRIVER)


def nothing_fits(gpus, driver):
    """The one line that says why CUDA 13 cannot be brought either, and what to install."""
    lowest = min(gpus) if gpus else None
    written_for = "a CUDA 12 toolkit (%s is what the programs are written for)" % WRITTEN_FOR
    if lowest is not None and lowest < BROUGHT_OLDEST:
        line = "the GPU has compute capability %s, which CUDA 13 cannot build for" % capability_name(lowest)
        if not driver or driver >= cuda_number(WRITTEN_FOR):
            return line + ": install " + written_for
        if driver >= 12000:
            return line + (": install a CUDA 12 toolkit no newer than CUDA %s, which the driver supports, or update "
                           "the driver" % cuda_name(driver))
        return line + ", and the driver supports CUDA %s only: update the driver and install %s" % (
            cuda_name(driver), written_for)
    if driver >= 12000:
        return ("the driver supports CUDA %s, and CUDA 13 needs driver 580 or newer: update the driver, or install a "
                "CUDA %s toolkit" % (cuda_name(driver), cuda_name(driver)))
    return ("the driver supports CUDA %s, and the programs need CUDA 12.0 or newer (CUDA 13 needs driver 580 or "
            "newer): update the driver" % cuda_name(driver))
