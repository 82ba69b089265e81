"""What a record says about the machine, the build and the source: the CPU as Google Benchmark's
context describes it, the GPUs and driver as the CUDA driver reports them (gpus.py), each GPU's
PCIe link from sysfs, the toolkit and compilers from the build's CMake
files, the commit and whether the tree was dirty. Python 3.9, standard library only."""
import os
import re
import socket
import subprocess
import threading

import gpus as driver_query
import versions

# sysfs's link speeds, per lane, and the PCIe generation that runs at each.
PCIE_GENERATIONS = {"2.5": 1, "5.0": 2, "8.0": 3, "16.0": 4, "32.0": 5, "64.0": 6}


def context(executables, build_type, started):
    """The `context` of Google Benchmark's JSON, its keys as the library writes them, for this
    machine now (the load average is the one at the start of the runs)."""
    found = {"date": started, "host_name": socket.gethostname(), "executable": " ".join(executables),
             "num_cpus": os.cpu_count() or 1, "mhz_per_cpu": cpu_mhz()}
    governors = [versions.read_text("/sys/devices/system/cpu/cpu%d/cpufreq/scaling_governor" % cpu).strip()
                 for cpu in range(found["num_cpus"])]
    found["cpu_scaling_enabled"] = any(governor not in ("", "performance") for governor in governors)
    found["caches"] = caches()
    found["load_avg"] = list(os.getloadavg())
    found["library_build_type"] = (build_type or "release").lower()
    found["json_schema_version"] = 1
    return found


def cpu_mhz():
    """The CPU's clock as the library reads it: the TSC's, or /proc/cpuinfo's first "cpu MHz"."""
    khz = versions.read_text("/sys/devices/system/cpu/cpu0/tsc_freq_khz").strip()
    if khz.isdigit():
        return round(int(khz) / 1000)
    mhz = re.search(r"^cpu MHz\s*: *([0-9.]+)", versions.read_text("/proc/cpuinfo"), re.M)
    return round(float(mhz.group(1))) if mhz else 0


def caches(cpu="/sys/devices/system/cpu/cpu0/cache"):
    """CPU 0's caches: type, level, size in bytes, and how many CPUs share each."""
    found = []
    for index in sorted(os.listdir(cpu) if os.path.isdir(cpu) else []):
        folder = os.path.join(cpu, index)
        size = re.fullmatch(r"([0-9]+)([KMG]?)", versions.read_text(os.path.join(folder, "size")).strip())
        level = versions.read_text(os.path.join(folder, "level")).strip()
        if not index.startswith("index") or not size or not level.isdigit():
            continue
        sharing = versions.read_text(os.path.join(folder, "shared_cpu_map")).strip().replace(",", "")
        found.append({"type": versions.read_text(os.path.join(folder, "type")).strip(), "level": int(level),
                      "size": int(size.group(1)) * 1024 ** " KMG".index(size.group(2) or " "),
                      "num_sharing": bin(int(sharing or "0", 16)).count("1")})
    return found


def cpu_model():
    text = versions.read_text("/proc/cpuinfo")
    model = re.search(r"^(?:model name|Hardware|Model)\s*: *(.+)$", text, re.M)
    return model.group(1).strip() if model else (os.uname().machine or None)


def describe_gpus():
    """The driver's whole answer, as `gpus.py --describe` prints it, or "" where it has no GPU."""
    answer = driver_query.ask()
    return "\n".join(answer.lines) if answer.status == 0 else ""


def driver_and_gpus(answer, proc="/proc"):
    """The driver ({"release", "cuda_version", "kernel_module"}) and the GPUs (name, compute
    capability, UUID, PCI bus id) in the driver's answer. The release is the driver library's, from
    its file name; the kernel module's comes from /proc/driver/nvidia/version. None where unknown."""
    driver = {"release": None, "cuda_version": None, "kernel_module": None}
    module = re.search(r"Kernel Module(?: for \S+)?\s+([0-9]+\.[0-9.]+)",
                       versions.read_text(os.path.join(proc, "driver", "nvidia", "version")))
    if module:
        driver["kernel_module"] = module.group(1)
    gpus = []
    for text in answer.splitlines():
        word, _, rest = text.partition(" ")
        if word == "driver" and rest.isdigit():
            driver["cuda_version"] = versions.cuda_name(int(rest))
        elif word == "release":
            driver["release"] = rest
        elif word == "gpu":
            capability, _, name = rest.partition(" ")
            gpus.append({"index": len(gpus), "name": name or None,
                         "compute_capability": versions.capability_name(int(capability)),
                         "uuid": None, "pci_bus_id": None, "pcie": None})
        elif word == "uuid" and gpus:
            gpus[-1]["uuid"] = rest
        elif word == "pci" and gpus:
            gpus[-1]["pci_bus_id"] = rest.lower()
    return driver, gpus


def pcie_link(bus_id, sysfs="/sys"):
    """The PCIe link of the device at bus_id as sysfs gives it now: {"generation", "width",
    "max_generation", "max_width"} (None for what it does not say), or None without the device."""
    folder = os.path.join(sysfs, "bus", "pci", "devices", bus_id)
    if not bus_id or not os.path.isdir(folder):
        return None

    def read(name, generation):
        text = versions.read_text(os.path.join(folder, name)).strip()
        if generation:
            speed = re.match(r"([0-9.]+) GT/s", text)
            return PCIE_GENERATIONS.get(speed.group(1)) if speed else None
        return int(text) if text.isdigit() else None
    return {"generation": read("current_link_speed", True), "width": read("current_link_width", False),
            "max_generation": read("max_link_speed", True), "max_width": read("max_link_width", False)}


class LinkWatch:
    """Reads each GPU's PCIe link every `period` seconds while the programs run and keeps the
    fastest seen: an idle GPU lowers its link speed to save power, so a link read before or after
    the runs would be the idle one, not the one the copies ran on."""

    def __init__(self, gpus, sysfs="/sys", period=0.05):
        self.gpus, self.sysfs, self.period = [g for g in gpus if g["pci_bus_id"]], sysfs, period
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def __enter__(self):
        if self.gpus:
            self.thread.start()
        return self

    def __exit__(self, *failure):
        self.stop.set()
        if self.gpus:
            self.thread.join()
        self.sample()

    def watch(self):
        while not self.stop.is_set():
            self.sample()
            self.stop.wait(self.period)

    def sample(self):
        for gpu in self.gpus:
            link = pcie_link(gpu["pci_bus_id"], self.sysfs)
            if link is None:
                continue
            kept = gpu["pcie"] or link
            for key in ("generation", "width"):
                if (link[key] or 0) > (kept[key] or 0):
                    kept[key] = link[key]
            gpu["pcie"] = kept


def source(root):
    """{"commit", "dirty"}: HEAD and whether tracked files differ from it, as `git describe --dirty`
    counts it (untracked files aside); None for each outside git."""
    def git(*arguments):
        try:
            done = subprocess.run(["git", "-C", root] + list(arguments), stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, universal_newlines=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            return None
        return done.stdout if done.returncode == 0 else None
    commit = git("rev-parse", "HEAD")
    status = git("status", "--porcelain", "--untracked-files=no") if commit else None
    return {"commit": commit.strip() if commit else None, "dirty": None if status is None else bool(status.strip())}


def build_facts(build_dir, kind):
    """The build's kind and type, and the toolkit, the host compiler and CCCL it was configured
    with, read from its CMakeCache.txt and CMake's compiler files."""
    cache = versions.cmake_cache(build_dir)
    cxx = versions.cmake_compiler(build_dir, "CXX")
    facts = {"build": kind, "build_type": cache.get("CMAKE_BUILD_TYPE") or None,
             "toolkit": {"version": None, "folder": None},
             "host_compiler": {"id": cxx.get("CMAKE_CXX_COMPILER_ID"), "version": cxx.get("CMAKE_CXX_COMPILER_VERSION"),
                               "path": cache.get("CMAKE_CXX_COMPILER")},
             "cccl_version": None}
    if kind == "cuda":
        cuda = versions.cmake_compiler(build_dir, "CUDA")
        facts["toolkit"] = {"version": cuda.get("CMAKE_CUDA_COMPILER_TOOLKIT_VERSION"),
                            "folder": cuda.get("CMAKE_CUDA_COMPILER_TOOLKIT_ROOT"),
                            "nvcc": cache.get("CMAKE_CUDA_COMPILER")}
        # nvcc's host compiler: the one CMake found nvcc using (its "simulated" compiler).
        facts["nvcc_host_compiler"] = {"id": cuda.get("CMAKE_CUDA_SIMULATE_ID"),
                                       "version": cuda.get("CMAKE_CUDA_SIMULATE_VERSION"),
                                       "path": cache.get("CMAKE_CUDA_HOST_COMPILER") or None}
    else:
        include = cache.get("GPU_CUDA_INCLUDE_DIR", "")
        facts["toolkit"]["folder"] = cache.get("CUDAToolkit_ROOT") or os.path.dirname(include) or None
        version = versions.header_number(os.path.join(include, "cuda_runtime_api.h"), "CUDART_VERSION")
        if version:
            facts["toolkit"]["version"] = versions.cuda_name(version)
    cccl = cache.get("CCCL_DIR")
    text = versions.read_text(os.path.join(cccl, "cccl-config-version.cmake")) if cccl else ""
    parts = [re.search(r"set\(CCCL_VERSION_%s ([0-9]+)\)" % p, text) for p in ("MAJOR", "MINOR", "PATCH")]
    if all(parts):
        facts["cccl_version"] = ".".join(p.group(1) for p in parts)
    return facts
