"""Which CUDA toolkit the scripts take (scripts/lib/plan.py), against stand-in toolkits (an nvcc
that answers for its version and architectures, and their headers), stand-in PyPI wheel folders
and a driver that reports a chosen GPU and CUDA version. Only the stand-ins are candidates. With
this machine's own nvcc, a gcc that says it is GCC 16 shows how the host compiler is chosen.

    python3 toolkit_choice_test.py
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts", "lib"))
import checkout  # noqa: E402
import gpus  # noqa: E402
import host_compiler  # noqa: E402
import plan  # noqa: E402
import toolkits  # noqa: E402

REAL_NVCC = "/usr/local/cuda/bin/nvcc"


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class Choice(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        for name, version, oldest, thrust in (("cuda-13.0", "13.0.88", 75, 300001),
                                              ("cuda-12.8", "12.8.93", 50, 200800),
                                              ("cuda-12.4", "12.4.131", 50, 200302)):
            folder = os.path.join(cls.work, name)
            write(folder + "/bin/nvcc", '#!/bin/sh\ncase "$*" in\n'
                  '--version) echo "Cuda compilation tools, release %s, V%s" ;;\n'
                  '--list-gpu-arch) echo compute_%d; echo compute_90 ;;\n'
                  '*--dryrun*) echo "#\\$ _HERE_=%s/bin" >&2 ;;\n'
                  '*) exit 1 ;;\nesac\n' % (version.rsplit(".", 1)[0], version, oldest, folder), 0o755)
            major, minor = version.split(".")[:2]
            number = int(major) * 1000 + int(minor) * 10
            write(folder + "/include/cuda_runtime_api.h", "#define CUDART_VERSION %d\n" % number)
            write(folder + "/include/cuda_runtime.h", "")
            write(folder + "/include/crt/host_config.h", "")
            write(folder + "/include/thrust/version.h", "#define THRUST_VERSION %d\n" % thrust)
        # CUDA 12.8 as NVIDIA's PyPI wheels install it: the runtime's, the nvcc wheel's crt and CCCL's headers.
        wheels = os.path.join(cls.work, "site-packages", "nvidia")
        write(wheels + "/cuda_runtime/include/cuda_runtime_api.h", "#define CUDART_VERSION 12080\n")
        write(wheels + "/cuda_runtime/include/cuda_runtime.h", "")
        write(wheels + "/cuda_nvcc/include/crt/host_config.h", "")
        write(wheels + "/cuda_nvcc/bin/ptxas", "", 0o755)
        write(wheels + "/cuda_cccl/include/thrust/version.h", "#define THRUST_VERSION 200700\n")
        write(wheels + "/cuda_cccl/lib/cmake/cccl/cccl-config.cmake", "")
        cls.wheels = wheels

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def choose(self, mode, folders, capability=None, driver=13000, **named):
        """The plan for MODE with the stand-in toolkits FOLDERS on PATH, in that order, and a GPU of
        CAPABILITY (none if None) whose driver supports DRIVER."""
        answer = gpus.Answer(0, "driver %d\ngpu %d GPU\n" % (driver, capability)) if capability else gpus.Answer(1, "")
        environment = dict(named, CUDA_TOOLKIT_DIRS="", PATH=os.pathsep.join(
            os.path.join(self.work, folder, "bin") for folder in folders))
        with mock.patch.object(gpus, "ask", return_value=answer), \
                mock.patch.object(toolkits, "configured", return_value=None), \
                mock.patch.object(toolkits, "brought_dir", lambda mode: os.path.join(self.work, "brought", mode)):
            return plan.make(mode, environment)

    def told(self, chosen, would=True):
        """What plan.report says: its notes, or the failure's line."""
        with mock.patch.object(checkout, "note") as note:
            try:
                plan.report(chosen, would)
            except checkout.Failure as failure:
                return [str(failure)]
        return [call.args[0] for call in note.call_args_list]

    def test_the_newest_that_fits_the_gpu_in_either_order(self):
        for order in (["cuda-13.0", "cuda-12.8"], ["cuda-12.8", "cuda-13.0"]):
            chosen = self.choose("cuda", order, 61)
            self.assertEqual(chosen.nvcc, os.path.join(self.work, "cuda-12.8", "bin", "nvcc"), order)
            self.assertIn("passed over %s/cuda-13.0 (13.0.88): cannot target compute capability 6.1" % self.work,
                          chosen.notes)
        self.assertEqual(self.choose("cuda", ["cuda-12.8", "cuda-13.0"], 90).toolkit.version, "13.0.88")

    def test_nothing_fits_says_what_to_install(self):
        self.assertRegex(self.choose("cuda", ["cuda-13.0"], 61).error,
                         r"^the GPU has compute capability 6\.1, which CUDA 13 cannot build for: install a CUDA 12 "
                         "toolkit")
        self.assertEqual(self.choose("cuda", ["cuda-13.0"], 90, 12040).error, (
            "the driver supports CUDA 12.4, and CUDA 13 needs driver 580 or newer: update the driver, or install a "
            "CUDA 12.4 toolkit (found and passed over: %s/cuda-13.0 (13.0.88): the driver supports CUDA 12.4 only)"
            % self.work))
        self.assertIn("cannot build machine code for compute capability 12.0 (its newest is 9.0)",
                      self.choose("cuda", ["cuda-12.8"], 120, 12080).error)

    def test_none_installed_brings_cuda_13_where_it_can_run(self):
        for mode, brings in (("cuda", "CUDA 13.0 (5 wheels, 105 MB)"), ("host", "CUDA 13.0's headers and CCCL")):
            chosen = self.choose(mode, [], 90 if mode == "cuda" else None)
            self.assertTrue(chosen.brings.startswith(brings), chosen.brings)
            self.assertEqual(self.told(chosen)[:1], ["no CUDA toolkit is installed"])
        # One found and passed over is named once, in the note that says why CUDA 13 is brought.
        told = self.told(self.choose("cuda", ["cuda-12.4"], 120))
        self.assertEqual([line.split(" (")[0] for line in told],
                         ["no CUDA toolkit here fits the cuda build", "would bring CUDA 13.0"], told)

    def test_a_named_toolkit_is_taken_or_nothing(self):
        chosen = self.choose("cuda", ["cuda-13.0"], 90, CUDA_HOME=os.path.join(self.work, "cuda-12.8"))
        self.assertEqual(chosen.nvcc, os.path.join(self.work, "cuda-12.8", "bin", "nvcc"))
        chosen = self.choose("cuda", ["cuda-12.8"], 61, CUDACXX=os.path.join(self.work, "cuda-13.0", "bin", "nvcc"))
        self.assertTrue(chosen.error.startswith("CUDACXX names CUDA 13.0.88 in %s/cuda-13.0, which does not fit the "
                                                "cuda build: cannot target compute capability 6.1" % self.work),
                        chosen.error)
        chosen = self.choose("host", [], CUDA_PATH=self.work)
        self.assertIn("(it holds neither bin/nvcc nor include/cuda_runtime_api.h)", chosen.error)

    def test_a_driver_of_an_older_minor_version_and_old_cccl(self):
        chosen = self.choose("cuda", ["cuda-12.8"], 90, 12040)
        self.assertRegex(" ".join(chosen.notes),
                         "the driver supports CUDA 12.4, older than CUDA 12.8.93: .*minor-version")
        chosen = self.choose("cuda", ["cuda-12.4"], 61, 12040)
        self.assertEqual(chosen.cccl, "its CCCL 2.3.2 is older than 2.7")
        self.assertRegex(self.told(chosen)[-1], "^its CCCL 2.3.2 is older than 2.7; (would bring|using) CCCL 2.7.0")

    def test_pypi_wheels_serve_the_host_build_and_say_they_hold_no_compiler(self):
        for named in (self.wheels, os.path.join(self.wheels, "cuda_runtime")):
            chosen = self.choose("host", [], CUDA_HOME=named)
            self.assertIsNone(chosen.error)
            self.assertEqual(chosen.toolkit.includes,
                             [self.wheels + "/cuda_runtime/include", self.wheels + "/cuda_nvcc/include"])
            self.assertEqual((plan.bring(chosen), chosen.wheels), ([
                "-DCCCL_DIR=" + self.wheels + "/cuda_cccl/lib/cmake/cccl", "-DCUDAToolkit_ROOT=" + self.wheels], []))
        self.assertIn("NVIDIA's CUDA 12 wheels carry no compiler",
                      self.choose("cuda", [], 90, CUDA_HOME=self.wheels).error)
        shutil.move(self.wheels + "/cuda_nvcc", self.work + "/cuda_nvcc")
        try:
            self.assertIn("it lacks crt/host_config.h, which NVIDIA's nvcc wheel carries",
                          self.choose("host", [], CUDA_HOME=self.wheels).error)
        finally:
            shutil.move(self.work + "/cuda_nvcc", self.wheels + "/cuda_nvcc")

    def test_run_stops_before_it_builds(self):
        """scripts/run, in a checkout of its own, where only CUDA 13 is there for a GPU of 6.1."""
        checkout_copy = os.path.join(self.work, "checkout")
        for part in ("scripts", "cmake", "CMakeLists.txt"):
            (shutil.copytree if os.path.isdir(os.path.join(ROOT, part)) else shutil.copy)(
                os.path.join(ROOT, part), os.path.join(checkout_copy, part))
        write(self.work + "/query", "#!/bin/sh\necho 61\n", 0o755)
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("CUDA_HOME", "CUDA_PATH", "CUDACXX")}
        system = os.path.join(self.work, "system-bin")  # /usr/bin and /bin, less a machine's own nvcc
        os.mkdir(system)
        for folder in ("/usr/bin", "/bin"):
            for name in set(os.listdir(folder)) - set(os.listdir(system)) - {"nvcc"}:
                os.symlink(os.path.join(folder, name), os.path.join(system, name))
        environment.update(CUDA_TOOLKIT_DIRS="", CUDA_DEVICE_QUERY=self.work + "/query",
                           PATH=os.path.join(self.work, "cuda-13.0", "bin") + os.pathsep + system)
        done = subprocess.run([sys.executable, checkout_copy + "/scripts/lib/run.py"], env=environment,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        errors = [line for line in done.stderr.splitlines() if not line.startswith("note: ")]
        self.assertEqual((done.returncode, len(errors)), (1, 1), done.stderr)
        self.assertRegex(errors[0], "^run: the GPU has compute capability 6.1, .*install a CUDA 12 toolkit")
        self.assertFalse(os.path.exists(checkout_copy + "/build"))


@unittest.skipUnless(os.access(REAL_NVCC, os.X_OK), "no nvcc in /usr/local/cuda here")
class HostCompiler(unittest.TestCase):
    """This machine's nvcc and a gcc (and g++-N) that says it is GCC 16, which nvcc refuses."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)

    def gcc16(self, name):
        write(os.path.join(self.work, name), '#!/bin/sh\ncase "$1" in\n'
              '-dumpfullversion | -dumpversion) echo 16.1.0; exit 0 ;;\n'
              '--version) echo "%s (GCC) 16.1.0"; exit 0 ;;\n'
              'esac\nexec %s -U__GNUC__ -D__GNUC__=16 "$@"\n' % (name, shutil.which(name)), 0o755)

    def choose(self):
        environment = {"PATH": self.work + os.pathsep + os.environ["PATH"]}
        with mock.patch.dict(os.environ, environment), mock.patch.object(checkout, "note") as note, \
                mock.patch.object(host_compiler, "ROOT", self.work):
            return host_compiler.choose(REAL_NVCC, "13.0", environment), [c.args[0] for c in note.call_args_list]

    def test_an_accepted_g_plus_plus_n_or_one_line(self):
        versioned = sorted({name for folder in os.environ["PATH"].split(os.pathsep) if os.path.isdir(folder)
                            for name in os.listdir(folder) if name.startswith("g++-") and name[4:].isdigit()})
        if not versioned:
            self.skipTest("no g++-N here")
        self.gcc16("gcc")
        compiler, notes = self.choose()
        self.assertTrue(compiler and os.path.basename(compiler).startswith("g++-"), compiler)
        self.assertRegex(notes[0], r"does not accept its default host compiler, gcc \(GCC 16\.1\.0\): .*later than "
                                   r"[0-9]+ are not supported; building with g\+\+-[0-9]+")
        for name in versioned:
            self.gcc16(name)
        with self.assertRaisesRegex(checkout.Failure, r"does not accept the host compiler gcc \(GCC 16\.1\.0\)"):
            self.choose()


if __name__ == "__main__":
    unittest.main()
