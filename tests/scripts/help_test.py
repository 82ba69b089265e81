"""Every command in scripts/, ci/ and tests/machines/ answers --help at once: exit status 0, its
usage on standard output, and nothing built, brought or written, in a copy of the checkout where a
command that ignored the option would show what it began (build/, .tools/) or run out of time.

    python3 help_test.py
"""
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FOLDERS = ("scripts", "ci", os.path.join("tests", "machines"))


class Help(unittest.TestCase):
    def test_every_command_answers_help_and_does_nothing_else(self):
        with tempfile.TemporaryDirectory() as copy:
            for folder in FOLDERS + (os.path.join("tests", "lib"),):
                shutil.copytree(os.path.join(ROOT, folder), os.path.join(copy, folder))
            commands = [os.path.join(folder, name) for folder in FOLDERS
                        for name in sorted(os.listdir(os.path.join(copy, folder)))
                        if os.path.isfile(os.path.join(copy, folder, name))
                        and os.access(os.path.join(copy, folder, name), os.X_OK)]
            self.assertGreaterEqual(len(commands), 10, commands)
            for command in commands:
                for option in ("--help", "-h"):
                    done = subprocess.run([os.path.join(copy, command), option], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, universal_newlines=True, timeout=10)
                    self.assertEqual((done.returncode, done.stderr), (0, ""), command)
                    self.assertRegex(done.stdout, r"\A\S.*\n(.*\n)+", command)
                self.assertEqual(sorted(os.listdir(copy)), sorted({f.split("/")[0] for f in FOLDERS}), command)


if __name__ == "__main__":
    unittest.main()
