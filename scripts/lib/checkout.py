"""What the commands that write into the checkout share, so that several runs can share one: their
one-line failures and interrupts, their children, their locks and, for root in another user's
checkout, the files handed back to that user.

A run's children (downloads, configure, builds, tests) run in sessions of their own. An INT, TERM
or HUP ends the child under way with all it started, undoes what was half done (the callers'
`finally` blocks), says in one line that the run was interrupted and exits with 128 + the signal's
number. The locks are flock(2) locks on files beside what they guard: such a lock belongs to the
open file, which ends with the last process holding it, so a run that was killed leaves no lock
that blocks. The files are opened for reading only, so one that another user made serves too."""
import fcntl
import os
import pwd
import signal
import subprocess
import sys

from versions import ROOT

COMMAND = "scripts/run"  # the command that runs, as its messages name it
doing = []  # what the run is doing, innermost last, for the line that says it was interrupted
_locks, _owner = {}, None


class Failure(Exception):
    """Ends the command with its message (None where what failed said why itself) and STATUS."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


class Interrupted(BaseException):
    def __init__(self, number):
        super().__init__(number)
        self.number, self.child = number, False  # child: whether it ended a child of the run
        self.doing = doing[-1] if doing else None  # kept: the `finally` blocks on the way out pop it


def _interrupt(number, _frame):
    raise Interrupted(number)


def name():
    return os.path.basename(COMMAND)


def note(text):
    sys.stdout.flush()
    print("note: " + text, file=sys.stderr, flush=True)


def main(command, body):
    """Runs BODY() as COMMAND (scripts/NAME) and exits with its status: 1 after a Failure's line,
    128 + the signal's number after an interrupt's, having handed back what root wrote."""
    global COMMAND
    COMMAND = command
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, _interrupt)
    status, line = 0, None
    try:
        status = body() or 0
    except Failure as failure:
        status, line = failure.status, failure.args[0]
    except Interrupted as interrupt:
        status = 128 + interrupt.number
        line = "interrupted (%s)%s%s" % (signal.Signals(interrupt.number).name,
                                         " while " + interrupt.doing if interrupt.doing else "",
                                         "; nothing half done is kept" if interrupt.child else "")
    finally:
        hand_back()
    if line is not None:
        sys.stdout.flush()
        print("%s: %s" % (name(), line), file=sys.stderr)
    sys.exit(status)


def end_tree(pid):
    """SIGKILL to PID and all it started, whatever their process group or session: found through
    their parents while PID still holds them together, each stopped when found so that none forks
    away."""
    found, more = set(), {pid}
    while more:
        for each in more:
            _signal(each, signal.SIGSTOP)
        found |= more
        more = set()
        for entry in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/stat" % entry) as stat:
                    parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError):
                continue
            if parent in found and int(entry) not in found:
                more.add(int(entry))
    for each in found:
        _signal(each, signal.SIGKILL)


def _signal(pid, number):
    try:
        os.kill(pid, number)
    except OSError:
        pass


def child(command, log=None, seconds=None):
    """COMMAND's exit status, run in a session of its own with no input and its output appended to
    LOG (or passed through). Past SECONDS it is ended with all it started: status 124. An interrupt
    ends it the same way before it goes on."""
    out = open(log, "ab") if log else None
    try:
        process = subprocess.Popen(command, stdout=out, stderr=out and subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
    finally:
        if out:
            out.close()
    status = _wait(process, seconds, process.wait)
    return 124 if status is None else status


def output(command, seconds=60):
    """What COMMAND prints (stdout and stderr), run as child() runs it but through a pipe; "" where it
    cannot be run or did not end within SECONDS."""
    try:
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True, universal_newlines=True, errors="replace")
    except OSError:
        return ""
    return _wait(process, seconds, lambda limit: process.communicate(timeout=limit)[0]) or ""


def _wait(process, seconds, wait):
    """WAIT(SECONDS)'s result. Past SECONDS, or on an interrupt (which then goes on), PROCESS is
    ended with all it started; past SECONDS the result is None."""
    try:
        return wait(seconds)
    except (subprocess.TimeoutExpired, Interrupted) as stop:
        end_tree(process.pid)
        wait(None)
        if isinstance(stop, Interrupted):
            stop.child = True
            raise
        return None


def no_space(folder, log=None):
    """After a failure: whether the file system of FOLDER (or of the nearest folder above it that
    exists) has less than 1 MiB left, or the failed command's LOG says a write found none, or is
    empty: the command's own lines, written to a full disk, were lost."""
    if log:
        text = open(log, errors="replace").read() if os.path.exists(log) else ""
        if not text or "No space left on device" in text or "Errno 28" in text:
            return True
    while not os.path.isdir(folder):
        folder = os.path.dirname(folder)
    stat = os.statvfs(folder)
    return stat.f_bavail * stat.f_frsize < 1024 * 1024


def space_failure(folder, what=None):
    return Failure("no space left on device in %s%s; free some and run %s again" % (
        folder, " (%s)" % what if what else "", COMMAND))


def cannot_write(folder):
    """The failure for a folder that cannot be written: a full disk, or no permission."""
    if no_space(folder):
        return space_failure(folder)
    return Failure("cannot write into %s (owned by %s); run %s as its owner" % (
        folder, pwd.getpwuid(os.stat(folder).st_uid).pw_name, COMMAND))


def lock(slot, path, what):
    """Takes the lock PATH for this run, first giving up what it held in SLOT (bring, build). Where
    another run holds it, says so in one note ("another run in this checkout is WHAT; waiting")
    and waits."""
    unlock(slot)
    try:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if not os.path.exists(path):
            open(path, "a").close()
        _locks[slot] = os.open(path, os.O_RDONLY)
    except OSError:
        raise cannot_write(os.path.dirname(path))
    try:
        fcntl.flock(_locks[slot], fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        note("another run in this checkout is %s; waiting" % what)
        fcntl.flock(_locks[slot], fcntl.LOCK_EX)


def unlock(slot):
    if slot in _locks:
        os.close(_locks.pop(slot))


def build_lock(build, log=None):
    """The lock on the build folder BUILD (BUILD.lock) until the run ends or takes another:
    configuring, building and what uses the build are one run's at a time. LOG, where given, is
    started afresh: what the run appends to it is its own."""
    lock("build", build + ".lock", "building " + os.path.relpath(build, ROOT))
    if log:
        os.makedirs(os.path.dirname(log), exist_ok=True)
        open(log, "w").close()


def logged(log, command):
    """Runs COMMAND with its output appended to LOG and nothing on the terminal. Where it fails, the
    failure shows what failed from the log (the first failed build step or CMake error on, else its
    end) and the log's path, or says that the disk is full."""
    status = child(command, log)
    if status == 0:
        return
    if no_space(os.path.dirname(log), log):
        raise Failure("no space left on device in %s (%s)" % (os.path.dirname(log), " ".join(command)), status)
    lines = open(log, errors="replace").read().splitlines()
    start = next((i for i, text in enumerate(lines) if text.startswith(("FAILED: ", "CMake Error"))), None)
    shown = lines[start:start + 40] if start is not None else lines[-30:]
    raise Failure("\n".join(["failed: " + " ".join(command)] + shown + ["(the whole output: %s)" % log]), status)


def begin():
    """At the start of a command that writes into the checkout: it works from the checkout's top
    (where CMake finds the presets), wherever it was started. Where root runs in a checkout that
    another user owns, what it writes into build/ and .tools/ is given to that user now (what a
    killed run left) and at its end, so that the user's own runs can write there and remove it all;
    where that cannot be done, it stops at once."""
    global _owner
    os.chdir(ROOT)
    stat = os.stat(ROOT)
    if os.getuid() == 0 and stat.st_uid != 0:
        _owner = "%d:%d" % (stat.st_uid, stat.st_gid)
        if not hand_back():
            _owner = None
            raise Failure("root cannot give what it writes in %s back to its owner, %s; run %s as that user" % (
                ROOT, pwd.getpwuid(stat.st_uid).pw_name, COMMAND))


def hand_back():
    """What root made in build/ and .tools/ becomes the checkout owner's (links themselves)."""
    made = [path for path in (os.path.join(ROOT, "build"), os.path.join(ROOT, ".tools")) if os.path.lexists(path)]
    return not _owner or not made or subprocess.call(["chown", "-R", "-h", "--from=0", _owner] + made) == 0
