#!/usr/bin/env python3
"""What the checks in ci/ and the machine runs rely on: ci/executables.py's verdicts on what readelf
and cuobjdump print for a GPU build, scripts/lib/wheels.py's one-line failures, and the
line of a run interrupted while it brings something. Usage: ci_test.py"""
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "ci"))
import executables  # noqa: E402


class ExecutablesTest(unittest.TestCase):
    def test_device_code(self):
        listing = ("ELF file    1: vecmat.1.sm_52.cubin\nPTX file    2: vecmat.2.sm_52.ptx\n"
                   "ELF file    3: vecmat.3.sm_52.cubin\n")
        self.assertEqual(executables.device_code(listing), executables.DEVICE_CODE)
        self.assertEqual(executables.device_code("ELF file    1: x.1.sm_90.cubin\n"), "sm_90 machine code")
        self.assertEqual(executables.device_code("cuobjdump info    : File does not contain device code\n"), "")

    def test_static_runtime(self):
        dynamic = " 0x1 (NEEDED) Shared library: [libm.so.6]\n 0x1 (NEEDED) Shared library: [libc.so.6]\n"
        linked = "   412: 00000000004a2f10   42 FUNC    LOCAL  DEFAULT   15 cudaMalloc\n"
        self.assertEqual(executables.needed_libraries(dynamic), ["libm", "libc"])
        self.assertTrue(executables.static_runtime(["libm", "libc"], linked))
        self.assertFalse(executables.static_runtime(["libcudart", "libc"], linked))
        self.assertFalse(executables.static_runtime(["libc"], "   12: 0 0 FUNC GLOBAL DEFAULT UND cudaMalloc\n"))

    def test_namespaces(self):
        data = b"\0_ZN20THRUST_200700_520_NS6detail\0CUB_200700_520_NS\0THRUST_200700_520_NS\0"
        self.assertEqual(executables.namespaces(data), executables.NAMESPACES["vecmat"])
        self.assertEqual(executables.namespaces(b"\0plain\0"), "")

    def test_libc_needs(self):
        def versions(*names):
            return "".join("  0x0010: Name: %s  Flags: none  Version: 2\n" % name for name in names)
        self.assertEqual(executables.libc_needs(versions("GLIBC_2.2.5", "GLIBC_2.34", "GLIBC_2.4")),
                         ("newest GLIBC_2.34, no GLIBCXX (at most GLIBC_2.39)", True))
        self.assertEqual(executables.libc_needs(versions("GLIBC_2.39"))[1], True)
        self.assertEqual(executables.libc_needs(versions("GLIBC_2.40"))[1], False)
        self.assertEqual(executables.libc_needs(versions("GLIBC_2.34", "GLIBCXX_3.4.32")),
                         ("newest GLIBC_2.34, GLIBCXX_3.4.32 (at most GLIBC_2.39)", False))
        self.assertEqual(executables.libc_needs("")[1], False)  # linked statically: no libc to judge


@unittest.skipIf(subprocess.call([sys.executable, "-m", "pip", "--version"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL), "pip is not installed: bring stops before downloading")
class WheelsBringTest(unittest.TestCase):
    def bring(self, wheel):
        with tempfile.TemporaryDirectory() as folder:
            environment = dict(os.environ, WHEELS_COMMAND="ci/check-windows", PIP_RETRIES="0", PIP_TIMEOUT="2",
                               PIP_INDEX_URL="http://127.0.0.1:9/simple", GPU_MEASUREMENTS_WHEELS="")
            return subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "lib", "wheels.py"), "bring",
                                   "--windows", os.path.join(folder, "runtime"), wheel],
                                  env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  universal_newlines=True)

    def test_failures_end_in_one_line(self):
        unreachable = self.bring("nvidia-cuda-runtime==13.0.96")
        self.assertEqual(unreachable.returncode, 1)
        self.assertRegex(unreachable.stderr, r"^check-windows: cannot download nvidia-cuda-runtime==13\.0\.96 from "
                                             r"PyPI: .* \(pip's log: .*runtime\.pip\.log\); once that is mended, "
                                             r"run ci/check-windows again\n$")
        unpinned = self.bring("nvidia-cuda-runtime==13.0.97")
        self.assertEqual((unpinned.returncode, unpinned.stderr), (1, "check-windows: no pinned "
                         "nvidia-cuda-runtime==13.0.97 wheel for win_amd64; install nvidia-cuda-runtime yourself\n"))


class InterruptTest(unittest.TestCase):
    def test_the_line_says_what_was_under_way(self):
        # A run that brings something in a child, as wheels.bring does, and is interrupted meanwhile.
        body = ("import sys; sys.path.insert(0, %r); import checkout\n"
                "def bring():\n"
                "    checkout.doing.append('bringing CMake into .tools')\n"
                "    try:\n"
                "        print('started', flush=True); checkout.child(['sleep', '30'])\n"
                "    finally:\n"
                "        checkout.doing.pop()\n"
                "checkout.main('scripts/run', bring)\n" % os.path.join(ROOT, "scripts", "lib"))
        run = subprocess.Popen([sys.executable, "-c", body], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               universal_newlines=True)
        self.assertEqual(run.stdout.readline(), "started\n")
        time.sleep(0.3)
        run.send_signal(signal.SIGINT)
        _, err = run.communicate(timeout=20)
        self.assertEqual((run.returncode, err), (130, "run: interrupted (SIGINT) while bringing CMake into .tools; "
                                                      "nothing half done is kept\n"))


if __name__ == "__main__":
    unittest.main()
