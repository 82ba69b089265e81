"""The CUDA toolkit a build uses: planned (which toolkit, what to bring), told, and then brought.

A toolkit the user names is the one taken (toolkits.NAMES); where it does not fit, nothing else
is: the plan fails with the reason. Otherwise each toolkit found is judged on its own
(fit.misfit) and the newest that fits is taken, so that none is taken merely because it comes
first. A 12.x toolkit whose CCCL is older than the code needs builds with CCCL 2.7.0 from its
wheel. Where none fits, CUDA 13.0 is brought from its wheels: for the host build its headers and
CCCL (3 wheels, 5.5 MB), for the cuda build the compiler too (5 wheels, 105 MB), provided every
GPU and the driver can run what it builds. The host compiler nvcc will use is part of the fit
(host_compiler.py), judged once the toolkit is there, before anything is built."""
import os
import platform

import build_tools
import checkout
import fit
import gpus
import host_compiler
import toolkits
import wheels
from versions import ROOT, cccl_minimum, cccl_name, cccl_number, cmake_cache, version_key

WHEELS_HOST = ["nvidia-cuda-crt==13.0.88", "nvidia-cuda-runtime==13.0.96", "nvidia-cuda-cccl==13.0.85"]
WHEELS_CUDA = ["nvidia-cuda-nvcc==13.0.88", "nvidia-nvvm==13.0.88"] + WHEELS_HOST
CCCL, CCCL_WHEEL = "2.7.0", "nvidia-cuda-cccl-cu12==12.8.90"
CCCL_FOLDER = os.path.join(ROOT, ".tools", "cccl-" + CCCL)
CCCL_DIR = os.path.join(CCCL_FOLDER, "nvidia", "cuda_cccl", "lib", "cmake", "cccl")


class Plan:
    def __init__(self, mode):
        self.mode, self.toolkit, self.error, self.brings, self.cccl = mode, None, None, None, None
        self.notes, self.wheels = [], []

    @property
    def root(self):
        return self.toolkit.root

    @property
    def nvcc(self):
        return self.toolkit.nvcc if self.mode == "cuda" else None


def make(mode, environment=os.environ):
    """The plan for MODE (cuda: nvcc; host: the host execution layer's build, the runtime's
    headers and CCCL). It brings nothing; plan.error says why nothing fits."""
    plan, capabilities, driver = Plan(mode), [], None
    if mode == "cuda":
        answer = gpus.ask()
        if answer.status == 3:  # a driver that fails: nothing can be judged against it
            plan.error = answer.line
            return plan
        capabilities, driver = answer.capabilities, answer.driver
        if answer.status == 0 and driver is None:
            plan.notes.append("the driver does not say which CUDA version it supports; assuming it supports the "
                              "toolkit")
    named = toolkits.named(environment)
    if named:
        variable, value = named
        toolkit = toolkits.inspect(value)
        misfit = fit.misfit(toolkit, mode, capabilities, driver) if toolkit else None
        if not toolkit:
            plan.error = ("%s names %s, which is not a CUDA toolkit that runs here (%s): name one (an nvcc for "
                          "CUDACXX, a folder for CUDA_HOME and CUDA_PATH), or unset %s to let the scripts choose" % (
                              variable, value, toolkits.why_none(value), variable))
        elif misfit:
            facts = (variable, toolkit.version, toolkit.root, mode, misfit, variable)
            plan.error = ("%s names CUDA %s in %s, which does not fit the %s build: %s; name another toolkit, or unset "
                          "%s to let the scripts choose" % facts)
        else:
            plan.notes.append("taking the toolkit %s names" % variable)
            _take(plan, toolkit, driver)
        return plan
    seen, passed = set(), []
    for candidate in toolkits.candidates(mode, environment):
        toolkit = toolkits.inspect(candidate)
        if not toolkit or toolkit.root in seen:
            continue
        seen.add(toolkit.root)
        misfit = fit.misfit(toolkit, mode, capabilities, driver)
        if misfit:
            passed.append((toolkit.version, "%s (%s): %s" % (toolkit.root, toolkit.version, misfit)))
        elif not plan.toolkit or version_key(toolkit.version) > version_key(plan.toolkit.version):
            plan.toolkit = toolkit
    passed_over = "; ".join(why for _, why in passed)
    if plan.toolkit:  # a newer one passed over is named; where none is taken, the closing line names them all
        best = version_key(plan.toolkit.version)
        plan.notes += ["passed over " + why for version, why in passed if version_key(version) > best]
        _take(plan, plan.toolkit, driver)
    elif not fit.brought_fits(mode, capabilities, driver):
        plan.error = fit.nothing_fits(capabilities, driver) + (" (found and passed over: %s)" % passed_over
                                                               if passed_over else "")
    else:
        folder = toolkits.brought_dir(mode)
        plan.toolkit = toolkits.Toolkit(os.path.join(folder, "nvidia", "cu13"))
        plan.toolkit.version = toolkits.BROUGHT
        plan.toolkit.nvcc = os.path.join(plan.toolkit.root, "bin", "nvcc")
        plan.brings = ("CUDA %s (5 wheels, 105 MB)" if mode == "cuda" else
                       "CUDA %s's headers and CCCL (3 wheels, 5.5 MB)") % toolkits.BROUGHT
        plan.wheels = WHEELS_CUDA if mode == "cuda" else WHEELS_HOST
        plan.notes.append("no CUDA toolkit here fits the %s build (found and passed over: %s)" % (mode, passed_over)
                          if passed_over else "no CUDA toolkit is installed")
    return plan


def _take(plan, toolkit, driver):
    """Takes TOOLKIT into the plan, with CCCL 2.7.0 where its own CCCL is older than the code needs."""
    plan.toolkit = toolkit
    if plan.mode == "cuda":
        note = fit.minor_version_note(toolkit, driver)
        plan.notes += [note] if note else []
    if toolkit.cccl < cccl_number(cccl_minimum()):
        plan.cccl = ("its CCCL %s is older than %s" % (cccl_name(toolkit.cccl), cccl_minimum()) if toolkit.cccl
                     else "it has no CCCL")
        plan.wheels = [] if wheels.brought(CCCL_FOLDER) else [CCCL_WHEEL]


def report(plan, would=False):
    """The plan's notes on stderr, or a Failure with the one line that says why nothing fits."""
    if plan.error:
        raise checkout.Failure(plan.error)
    bring = "would bring" if would else "bringing"
    for note in plan.notes:
        checkout.note(note)
    if plan.brings:
        checkout.note("%s %s from PyPI into %s" % (bring, plan.brings, toolkits.brought_dir(plan.mode)))
    else:
        nvcc = " (nvcc: %s)" % plan.nvcc if plan.nvcc else ""
        checkout.note("CUDA %s in %s%s" % (plan.toolkit.version, plan.root, nvcc))
    if plan.cccl:
        how = "%s CCCL %s from PyPI into" % (bring, CCCL) if plan.wheels else "using CCCL %s from" % CCCL
        checkout.note("%s; %s %s" % (plan.cccl, how, CCCL_FOLDER))


def _link_wheels(unpacked):
    """Links the wheels' tree needs: nvcc's profile looks for headers and libraries under
    targets/<machine>-linux/, and CMake's CUDA toolkit search for lib/libcudart.so. The links are
    relative, so the tree may move."""
    tree = os.path.join(unpacked, "nvidia", "cu13")
    targets = os.path.join(tree, "targets", "sbsa-linux" if platform.machine() == "aarch64" else "x86_64-linux")
    os.makedirs(targets, exist_ok=True)
    os.symlink("../../include", os.path.join(targets, "include"))
    os.symlink("../../lib", os.path.join(targets, "lib"))
    os.symlink("libcudart.so.13", os.path.join(tree, "lib", "libcudart.so"))
    wheels.runnable("nvidia/cu13/bin/*", "nvidia/cu13/nvvm/bin/*")(unpacked)


def bring(plan):
    """Brings what PLAN needs into .tools and chooses the host compiler for nvcc; returns the
    configure options that name the choice."""
    if plan.brings:
        title = "CUDA " + toolkits.BROUGHT + ("" if plan.mode == "cuda" else "'s headers")
        wheels.bring(toolkits.brought_dir(plan.mode), plan.wheels, title, _link_wheels)
    options = []
    if plan.cccl:
        wheels.bring(CCCL_FOLDER, [CCCL_WHEEL], "CCCL " + CCCL)
        options.append("-DCCCL_DIR=" + CCCL_DIR)
    elif plan.toolkit.cccl_dir:
        options.append("-DCCCL_DIR=" + plan.toolkit.cccl_dir)
    if plan.mode == "host":
        return options + ["-DCUDAToolkit_ROOT=" + plan.root]
    options.append("-DCMAKE_CUDA_COMPILER=" + plan.nvcc)
    compiler = host_compiler.choose(plan.nvcc, plan.toolkit.version, os.environ)
    return options + (["-DCMAKE_CUDA_HOST_COMPILER=" + compiler] if compiler else [])


def ready(modes, job=None):
    """The configure options for each of MODES, once what they build with is there. Every plan is made
    first, so that one that cannot be stops the run before anything is installed; then the packages
    JOB needs, if any (pip among them where a plan brings wheels), CMake and Ninja; then each plan is made
    again, told and brought in turn: what one mode brought may be the toolkit to take for the next."""
    plans = [make(mode) for mode in modes]
    for chosen in plans:
        if chosen.error:
            report(chosen)
    if job:
        build_tools.install_deps(job, any(chosen.wheels for chosen in plans))
    build_tools.use()
    options = {}
    for mode in modes:
        chosen = make(mode)
        report(chosen)
        options[mode] = bring(chosen)
    return options


def fresh(build, options):
    """["--fresh"] where the build in BUILD holds another value than one of the cache OPTIONS
    (-DNAME=VALUE) that this configure passes, as after a change of toolkit or CCCL: what an
    earlier configure found stays in its cache otherwise."""
    cache = cmake_cache(build)
    if not cache:
        return []
    pairs = [option[2:].split("=", 1) for option in options]
    return ["--fresh"] if any(cache.get(name) != value for name, value in pairs) else []
