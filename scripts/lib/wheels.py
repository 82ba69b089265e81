"""Pinned PyPI wheels, brought into the checkout's .tools/: CMake and Ninja (build_tools.py), CUDA
13.0 and CCCL 2.7.0 (plan.py, ci/check-cuda12) and the Windows CUDA runtime (ci/check-windows).

pip only downloads, and checks each wheel against its pin itself (--require-hashes): it takes only
a file with the pinned hash. The wheels are zips, unpacked here, so nothing is installed into any
Python and no root or virtual environment is needed. Runs that share a checkout bring one at a
time (checkout.lock). GPU_MEASUREMENTS_WHEELS names a folder that keeps each wheel downloaded,
under its sha256, for later runs; a kept wheel is checked against its pin again.

    python3 wheels.py bring [--windows] DIR NAME==VERSION...     (for the scripts in ci/ and tests)

--windows brings the wheels for 64-bit Windows instead of this machine.
"""
import glob
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

import checkout

MACHINE = platform.machine()  # the machine the wheels are for: this one, unless --windows says otherwise
PIP_PLATFORM = {"win_amd64": ["--platform", "win_amd64", "--python-version", "3.11"]}  # pip's words for the others
# The sha256 of each pinned wheel, for each machine it serves.
PINS = """
cmake==3.31.10 x86_64 2f766bb46367e5e0559fa33184653754bce044583a06014dcaebf8e6dff8a1f1
cmake==3.31.10 aarch64 a4a5615f31f692c9b9aa8b365704e4b76172348af6fa40e16fea3f118bb01194
cmake==4.4.5 x86_64 85625a9b6d5e88ff99c7eb79123d85570844e77ac076366cf75c609cc0b1b579
cmake==4.4.5 aarch64 25fc8469e67857124ef10c002331c0ab416eb7b8d9e1d6e4c58e84e730013ece
ninja==1.13.0 x86_64 fb46acf6b93b8dd0322adc3a4945452a4e774b75b91293bafcc7b7f8e6517dfa
ninja==1.13.0 aarch64 3d00c692fb717fd511abeb44b8c5d00340c36938c12d6538ba989fe764e79630
nvidia-cuda-nvcc==13.0.88 x86_64 56fe502eb77625a12f25172caa3cdddb4e4c8ba2c8c17dba44b164761b380f03
nvidia-cuda-nvcc==13.0.88 aarch64 c7ff28f86a24effdc6c034fa15230c549a273e4771b10a7fec14996f8cf3307f
nvidia-nvvm==13.0.88 x86_64 c5f41ffeb6466944a026dfa5317d7d85355c119bbec279205d22f1869d1054e0
nvidia-nvvm==13.0.88 aarch64 c4376a291d72d22a315d9d2f69bdae8f8cd83a627f75bad395cee49a0fe65dc1
nvidia-cuda-crt==13.0.88 x86_64 2c8043c7c9e02492716426e9919fc78d2c5b3b2a7a768a88e952676b08aa55a4
nvidia-cuda-crt==13.0.88 aarch64 ee2ea2a97073e02ee62bb27841f437332be2c248e3eac013df07997ada39c003
nvidia-cuda-runtime==13.0.96 x86_64 7f82250d7782aa23b6cfe765ecc7db554bd3c2870c43f3d1821f1d18aebf0548
nvidia-cuda-runtime==13.0.96 aarch64 ef9bcbe90493a2b9d810e43d249adb3d02e98dd30200d86607d8d02687c43f55
nvidia-cuda-runtime==13.0.96 win_amd64 f79298c8a098cec150a597c8eba58ecdab96e3bdc4b9bc4f9983635031740492
nvidia-cuda-cccl==13.0.85 x86_64 e0da7ad981f3a8aff08241b5bfc1af868742a63e2762f53a5171c492ef242649
nvidia-cuda-cccl==13.0.85 aarch64 6f0203e29fed809ee2b7fe9b1344df66ecab990c37d6a2e0e189b26d6c97ed7c
nvidia-cuda-cccl-cu12==12.8.90 x86_64 575bc5cfb0fe4a1956c539215c0f1e6718821b95a68ef6b7abf226aa87e3a5ad
nvidia-cuda-cccl-cu12==12.8.90 aarch64 1e4b0d0ea7577cc0ccef6ebf9639380d3d30869f0f774b020380d288a49273c2
"""


class DownloadFailed(Exception):
    """pip could not download the wheel (mismatch: the index offers another file than the pin)."""

    def __init__(self, log, mismatch=False):
        super().__init__(log)
        self.log, self.mismatch = log, mismatch


def pin(wheel):
    """The pinned sha256 of WHEEL (NAME==VERSION) for MACHINE, or None."""
    for line in PINS.split("\n"):
        if line.split()[:2] == [wheel, MACHINE]:
            return line.split()[2]
    return None


def brought(folder):
    """Whether FOLDER was brought whole: its marker is the last thing a bring writes."""
    return os.path.isfile(os.path.join(folder, ".brought"))


def download(folder, wheel):
    """Downloads WHEEL (NAME==VERSION) with pip into FOLDER, or takes it from
    GPU_MEASUREMENTS_WHEELS, pip checking it against its pin (FOLDER/requirements.txt); returns the
    wheel's path. pip's output is in FOLDER/pip.log, its temporary files stay inside FOLDER, and it
    runs as a child that an interrupt ends."""
    sha256 = pin(wheel)
    kept = os.environ.get("GPU_MEASUREMENTS_WHEELS", "")
    log = os.path.join(folder, "pip.log")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "requirements.txt"), "w") as f:
        f.write("%s --hash=sha256:%s\n" % (wheel, sha256))
    fresh = tempfile.mkdtemp(prefix="download.", dir=folder)
    os.mkdir(os.path.join(fresh, "tmp"))
    pip = ["env", "TMPDIR=" + os.path.join(fresh, "tmp"), sys.executable, "-m", "pip", "download", "--quiet",
           "--require-hashes", "--no-deps", "--only-binary=:all:", "-d", fresh] + PIP_PLATFORM.get(MACHINE, []) + [
           "-r", os.path.join(folder, "requirements.txt")]
    try:
        keep = os.path.join(kept, sha256) if kept else ""
        taken = keep and os.path.isdir(keep) and checkout.child(pip + ["--no-index", "--find-links", keep], log) == 0
        if not taken:
            open(log, "w").close()
            if checkout.child(pip, log) != 0:
                with open(log, errors="replace") as f:
                    raise DownloadFailed(log, "DO NOT MATCH THE HASHES" in f.read())
        found = glob.glob(os.path.join(fresh, "*.whl"))
        path = os.path.join(folder, os.path.basename(found[0]))
        os.replace(found[0], path)
    finally:
        shutil.rmtree(fresh, ignore_errors=True)
    if keep and not taken:
        try:
            os.makedirs(keep, exist_ok=True)
            shutil.copy(path, keep)
        except OSError:
            pass
    return path


def pip_cause(log):
    """What went wrong, from pip's log: the cause of its last retry (no network, a proxy that
    refuses, a certificate it cannot check) rather than its closing "No matching distribution"."""
    with open(log, errors="replace") as f:
        lines = [text for text in f.read().splitlines() if text.strip()]
    retries = [text for text in lines if "after connection broken by" in text]
    if retries:
        cause = re.sub(r"<[^>]*>: ", "", retries[-1].split("after connection broken by ", 1)[1])
        return re.sub(r"': [^ ]*$", "", cause).lstrip("'")
    rest = [text for text in lines if not re.search("No matching distribution|Could not find a version", text)]
    return (rest or lines or [""])[-1]


def bring(folder, wheels, title=None, finish=None):
    """Brings the pinned WHEELS (NAME==VERSION each) for MACHINE, unpacked together, into
    FOLDER, unless it was brought already. One run at a time brings FOLDER (the lock FOLDER.lock;
    TITLE, such as "CMake 3.31.10", names it in the note of a run that waits), and it looks again
    once it holds the lock. It stages in a folder of its own beside FOLDER (FOLDER.new.*, pip's
    temporary files included), where FINISH, given that folder, makes its last changes; then it
    writes the marker and moves the folder into place. So a half copy is never taken, and an
    interrupt or a failure leaves nothing behind. A failure says why in one line (a full disk,
    pip's reason, the pinned and the offered hash) and keeps pip's log in FOLDER.pip.log."""
    title = title or " ".join(wheels)
    parent = os.path.dirname(folder)
    if brought(folder):
        return
    if subprocess.call([sys.executable, "-m", "pip", "--version"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL) != 0:
        raise checkout.Failure("%s must be downloaded and pip is missing; install it with: sudo apt-get install "
                               "python3-pip" % " ".join(wheels))
    checkout.lock("bring", folder + ".lock", "bringing " + title)
    try:
        if brought(folder):  # by the run this one waited for
            return
        for left in glob.glob(folder + ".new.*"):  # what a killed run left: none stages here but the lock's holder
            shutil.rmtree(left, ignore_errors=True)
        try:
            stage = tempfile.mkdtemp(prefix=os.path.basename(folder) + ".new.", dir=parent)
        except OSError:
            raise checkout.cannot_write(parent)
        checkout.doing.append("bringing %s into %s" % (title, parent))
        try:
            _stage(stage, folder, wheels, title, finish)
        finally:
            checkout.doing.pop()
            shutil.rmtree(stage, ignore_errors=True)
    finally:
        checkout.unlock("bring")


def _stage(stage, folder, wheels, title, finish):
    unpacked, pins = os.path.join(stage, "unpacked"), []
    for wheel in wheels:
        sha256 = pin(wheel)
        if not sha256:
            raise checkout.Failure("no pinned %s wheel for %s; install %s yourself" % (
                wheel, MACHINE, wheel.split("==")[0]))
        try:
            path = download(stage, wheel)
            with zipfile.ZipFile(path) as archive:
                archive.extractall(unpacked)
            os.remove(path)
        except DownloadFailed as failed:
            if checkout.no_space(stage, failed.log):
                raise checkout.space_failure(os.path.dirname(folder), "bringing " + title)
            if failed.mismatch:
                with open(failed.log, errors="replace") as f:
                    got = re.search(r"^ *Got *(\S+)", f.read(), re.M)
                raise checkout.Failure(
                    "the %s wheel from PyPI is not the pinned one (it has sha256 %s, pinned %s); run %s again, and if "
                    "it persists, the index or a proxy serves another file" % (
                        wheel, got and got.group(1), sha256, checkout.COMMAND))
            shutil.copy(failed.log, folder + ".pip.log")
            raise checkout.Failure("cannot download %s from PyPI: %s (pip's log: %s.pip.log); once that is mended, "
                                   "run %s again" % (wheel, pip_cause(failed.log), folder, checkout.COMMAND))
        except (OSError, zipfile.BadZipFile) as error:
            if checkout.no_space(stage):
                raise checkout.space_failure(os.path.dirname(folder), "bringing " + title)
            raise checkout.Failure("cannot unpack %s: %s" % (wheel, error))
        pins.append("%s --hash=sha256:%s" % (wheel, sha256))
    try:
        if finish:
            finish(unpacked)
        with open(os.path.join(unpacked, ".brought"), "w") as f:
            f.write("\n".join(pins) + "\n")
        shutil.rmtree(folder, ignore_errors=True)
        os.rename(unpacked, folder)
    except OSError:
        if checkout.no_space(stage):
            raise checkout.space_failure(os.path.dirname(folder), "bringing " + title)
        raise checkout.Failure("cannot finish " + folder)
    if os.path.exists(folder + ".pip.log"):
        os.remove(folder + ".pip.log")


def runnable(*patterns):
    """A FINISH for bring: the executables matching PATTERNS (under the staged folder) get their run
    bit back, which the zip does not keep."""
    def finish(unpacked):
        for pattern in patterns:
            for path in glob.glob(os.path.join(unpacked, pattern)):
                os.chmod(path, 0o755)
    return finish


def command(arguments):
    global MACHINE
    if arguments[1:2] == ["--windows"]:
        MACHINE, arguments = "win_amd64", arguments[:1] + arguments[2:]
    if arguments[:1] != ["bring"] or len(arguments) < 3:
        raise checkout.Failure("usage: wheels.py bring [--windows] DIR NAME==VERSION...", 2)
    finish = runnable("*/data/bin/*", "*.data/scripts/*", "*/cu13/bin/*")
    return bring(os.path.abspath(arguments[1]), arguments[2:], finish=finish)


if __name__ == "__main__":
    checkout.main(os.environ.get("WHEELS_COMMAND", "wheels.py"), lambda: command(sys.argv[1:]))
