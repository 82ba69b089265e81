"""The GPUs the CUDA driver reports, asked of the driver itself: no toolkit, compiler or nvidia-smi
is needed (a container can have the driver's compute library without its utilities), and the
driver applies CUDA_VISIBLE_DEVICES. Only a missing driver library, or a driver that has no device
(CUDA_ERROR_NO_DEVICE), means no GPU; a driver that is there and fails otherwise is named.

    python3 gpus.py [--describe]

prints the compute capabilities (such as "90", or "90 86" for two GPUs) and exits 0; exits 1,
printing nothing, where there is no GPU; exits 3 with one line where the driver fails. With
--describe it prints the driver's whole answer instead: "driver 13000" (the CUDA version it
supports), "release 550.54.15" where the driver library's file name holds its release, then for
each GPU "gpu 90 NAME" and, where the driver gives them, "uuid GPU-…" and "pci 0000:65:00.0".
CUDA_DEVICE_QUERY names another program to ask, one that prints compute capabilities alone (as
the toolkit's __nvcc_device_query does); its answer has no driver line."""
import ctypes
import os
import re
import subprocess
import sys

NO_DEVICE = 100  # CUDA_ERROR_NO_DEVICE
MAJOR, MINOR = 75, 76  # CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR and _MINOR


class Answer:
    """The driver's answer. status: 0 GPUs found, 1 none, 3 a driver that fails (line says how).
    driver: the CUDA version number it supports, or None; gpus: (compute capability, name) of
    each GPU; lines: the whole answer, as --describe prints it."""

    def __init__(self, status, text):
        self.status, self.lines = status, text.splitlines()
        self.line = text.strip() if status == 3 else None
        driver = re.search(r"^driver ([0-9]+)$", text, re.M)
        self.driver = int(driver.group(1)) if driver and status == 0 else None
        found = re.findall(r"^gpu ([0-9]+) ?(.*)$", text, re.M) if status == 0 else []
        self.gpus = [(int(capability), name) for capability, name in found]
        self.capabilities = [capability for capability, _ in self.gpus]


def _failure(driver, call, status):
    name = ctypes.c_char_p()
    if driver.cuGetErrorName(status, ctypes.byref(name)) != 0 or not name.value:
        name.value = b"an_unnamed_error"
    line = "the CUDA driver is installed but fails: %s gives %s (%d)" % (call, name.value.decode(), status)
    if name.value == b"CUDA_ERROR_SYSTEM_DRIVER_MISMATCH":
        return line + "; its library and kernel module differ, as after a driver update: restart the machine"
    return line + "; nvidia-smi, or the system's log, may say more"


def query():
    """(status, answer) from the driver library, in this process."""
    try:
        driver = ctypes.CDLL("libcuda.so.1")
        return _query(driver)
    except OSError:
        return 1, ""
    except AttributeError as missing:  # a library without an entry point every driver has
        return 3, "the CUDA driver is installed but fails: %s; nvidia-smi, or the system's log, may say more" % missing


def _query(driver):
    lines, value = [], ctypes.c_int()
    if driver.cuDriverGetVersion(ctypes.byref(value)) == 0:
        lines.append("driver %d" % value.value)
    with open("/proc/self/maps") as maps:
        loaded = re.search(r"(/\S*/libcuda\.so\S*)$", maps.read(), re.M)
    release = re.fullmatch(r"libcuda\.so\.([0-9]+\.[0-9.]+)", os.path.basename(os.path.realpath(loaded.group(1))))
    lines += ["release " + release.group(1)] if release else []
    call, status = "cuInit", driver.cuInit(0)
    if status == 0:
        call, status = "cuDeviceGetCount", driver.cuDeviceGetCount(ctypes.byref(value))
    if status == NO_DEVICE:
        return 1, ""
    if status:
        return 3, _failure(driver, call, status)
    uuid_of = getattr(driver, "cuDeviceGetUuid_v2", None) or getattr(driver, "cuDeviceGetUuid", None)
    bus_of = getattr(driver, "cuDeviceGetPCIBusId", None)
    for ordinal in range(value.value):
        device, major, minor = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        if driver.cuDeviceGet(ctypes.byref(device), ordinal) or driver.cuDeviceGetAttribute(
                ctypes.byref(major), MAJOR, device) or driver.cuDeviceGetAttribute(ctypes.byref(minor), MINOR, device):
            continue
        name, uuid, bus = (ctypes.create_string_buffer(size) for size in (256, 16, 64))
        driver.cuDeviceGetName(name, 256, device)
        lines.append("gpu %d%d %s" % (major.value, minor.value, name.value.decode(errors="replace")))
        if uuid_of and uuid_of(uuid, device) == 0:
            text = uuid.raw.hex()
            lines.append("uuid GPU-%s-%s-%s-%s-%s" % (text[:8], text[8:12], text[12:16], text[16:20], text[20:]))
        if bus_of and bus_of(bus, 64, device) == 0 and bus.value:
            lines.append("pci " + bus.value.decode())
    return (0 if any(line.startswith("gpu ") for line in lines) else 1), "\n".join(lines)


def ask():
    """The driver's answer, asked in a child of its own: a driver that hangs or crashes takes the
    child with it, and is named as a driver that fails."""
    named = os.environ.get("CUDA_DEVICE_QUERY")
    command = [named] if named else [sys.executable, os.path.abspath(__file__), "--describe"]
    failed = "the CUDA driver is installed but %s; nvidia-smi, or the system's log, may say more"
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, universal_newlines=True,
                              timeout=120)
    except OSError:
        return Answer(1, "")
    except subprocess.TimeoutExpired:
        return Answer(1, "") if named else Answer(3, failed % "did not answer in 120 s")
    if named:
        found = re.findall(r"[0-9]+", done.stdout)
        return Answer(0 if done.returncode == 0 and found else 1, "".join("gpu %s\n" % cc for cc in found))
    if done.returncode < 0:
        return Answer(3, failed % ("its query was ended by signal %d" % -done.returncode))
    return Answer(done.returncode if done.returncode in (0, 3) else 1, done.stdout)


if __name__ == "__main__":
    if os.environ.get("CUDA_DEVICE_QUERY") or sys.argv[1:] != ["--describe"]:
        answer = ask()
        status = answer.status
        text = answer.line if status == 3 else "\n".join(answer.lines) if sys.argv[1:] == ["--describe"] else \
            " ".join(map(str, answer.capabilities))
    else:
        status, text = query()
    if text and status != 1:
        print(text)
    sys.exit(status)
