"""Runs that end abnormally, and surroundings that are hostile: signals,
SIGKILL, core dumps, FIFOs without a writer, devices, a harsh umask, inputs
changed while they are read, and the order in which outputs reach the disk."""

import base64
import contextlib
import ctypes
import glob
import mmap
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

from harness import (BIN, BAD_KEY, DEC_KEY_PROMPT, DEC_PROMPT, ENC_KEY_PROMPT, ENC_PROMPT, FAREWELL, KEY, MENU,
                     ProgramTest, preloaded)

SIGINFO_REWRITE = os.environ.get("FERNLOCK_SIGINFO_REWRITE")
XNU_FIFO_POLL = os.environ.get("FERNLOCK_XNU_FIFO_POLL")
LIBC = ctypes.CDLL(None, use_errno=True)
NOT_TOKEN = "File '%s' is not an encrypted file (it holds no Fernet token)\n"
NOT_AUTHENTIC = "File '%s' could not be decrypted: wrong key, or the file was altered\n"
ENCRYPTED = "File '%s' successfully encrypted as '%s.encrypted'\n"
TEXT_CHUNK = 1 << 20  # the program's read size for token text


def terminating_signals():
    """Every signal whose default action ends the process and that can be caught."""
    names = ["SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGPIPE", "SIGXCPU",
             "SIGVTALRM", "SIGPROF", "SIGABRT", "SIGTRAP", "SIGSYS", "SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE",
             "SIGEMT", "SIGSTKFLT", "SIGPWR", "SIGLOST"]
    if sys.platform.startswith("linux"):
        names.append("SIGPOLL")
    sigs = [getattr(signal, n) for n in names if hasattr(signal, n)]
    if hasattr(signal, "SIGRTMIN"):
        sigs += [signal.SIGRTMIN, signal.SIGRTMIN + 1, signal.SIGRTMAX]
    return sigs


def core_files(pid, cwd, since):
    """Core files of process `pid` written since `since`, wherever the
    platform puts them: the working directory, macOS's /cores/core.PID,
    or the place the system's core pattern names (Linux's core_pattern,
    macOS's kern.corefile); a pattern that hands cores to a program
    (Linux "|...") names no file."""
    name = os.path.basename(BIN)
    places = [os.path.join(cwd, "core"), os.path.join(cwd, "core.%d" % pid), "/cores/core.%d" % pid]
    try:
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
    except OSError:
        try:
            pattern = subprocess.run(["sysctl", "-n", "kern.corefile"], capture_output=True, text=True).stdout.strip()
        except OSError:
            pattern = ""
    if pattern and not pattern.startswith("|"):
        values = {"%": "%", "p": str(pid), "P": str(pid), "e": name[:15], "N": name}
        places.append(os.path.join(cwd, re.sub(r"%(.)", lambda m: values.get(m.group(1), "*"), pattern)))
    found = set()
    for place in places:
        for path in glob.glob(place) if "*" in place else [place]:
            try:
                if os.path.getmtime(path) >= since:
                    found.add(path)
            except OSError:
                pass
    return sorted(found)


@contextlib.contextmanager
def fifo_with_writer(path):
    """A FIFO with a writer already there, so the program's reads wait for
    data instead of ending. Yields the write end."""
    os.mkfifo(path)
    # A reader that never reads lets the writer open at once and keeps the
    # pipe usable whatever the program does.
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    writer = os.open(path, os.O_WRONLY)
    try:
        yield writer
    finally:
        for fd in (writer, reader):
            try:
                os.close(fd)
            except OSError:
                pass
        os.remove(path)


def late_writer(path, content, delay, hold=0.0, before_open=lambda: None):
    """Opens the FIFO `path` for writing `delay` seconds from now (calling
    `before_open` first), writes `content` and keeps it open `hold` seconds
    more."""
    def run():
        time.sleep(delay)
        before_open()
        with open(path, "wb") as f:
            f.write(content)
            f.flush()
            time.sleep(hold)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def kernel_names_waits():
    """Whether /proc tells in which kernel function a thread waits (Linux
    with kernel symbols)."""
    try:  # the parent waits for this process (a running one shows no name)
        with open("/proc/%d/wchan" % os.getppid()) as f:
            return f.read().strip() not in ("", "0")
    except OSError:
        return False


def waits_for_a_fifo_writer(cwd, within=0.0):
    """Whether a thread of the program running in `cwd` is held in a
    blocking open() of a FIFO (Linux's wait_for_partner), or comes to be
    within `within` seconds: a loaded machine may take its time to get the
    program there."""
    deadline = time.monotonic() + within
    while not held_in_fifo_open(cwd):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)
    return True


def held_in_fifo_open(cwd):
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if (os.path.realpath("/proc/%s/exe" % pid) != os.path.realpath(BIN) or
                    os.path.realpath("/proc/%s/cwd" % pid) != os.path.realpath(cwd)):
                continue
            for tid in os.listdir("/proc/%s/task" % pid):
                with open("/proc/%s/task/%s/wchan" % (pid, tid)) as f:
                    if f.read().strip() == "wait_for_partner":
                        return True
        except OSError:
            continue
    return False


def feed(fd, data):
    """Writes in the background: the program drains the pipe at its pace."""
    def run():
        try:
            os.write(fd, data)
        except OSError:
            pass
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


class AbnormalEnds(ProgramTest):

    def setUp(self):
        super().setUp()
        self.write("key", KEY)

    def wait_for_temporary(self, proc, count=1, timeout=30):
        deadline = time.monotonic() + timeout
        while len(self.temporaries()) < count:
            if proc.poll() is not None:
                self.fail("the program ended early (%s)" % proc.returncode)
            if time.monotonic() > deadline:
                self.fail("no temporary file appeared")
            time.sleep(0.005)
        # The file is seen the moment it is made, a few instructions before
        # it is registered for removal. A fault signal is never held back
        # (on macOS a held-back fault would be retried for ever), so one
        # sent in that instant may land on the creating thread and leave the
        # file to the next run's sweep: these tests signal a run that is
        # under way, not one in that instant.
        time.sleep(0.05)

    @contextlib.contextmanager
    def held_operation(self, op, name, **start):
        """Starts an operation on a FIFO and yields once the program is in
        the middle of it, with a temporary file on disk (for decryption, the
        spool of its first read)."""
        with fifo_with_writer(self.path(name)) as writer:
            before = len(self.temporaries())
            proc = self.start(**start)
            proc.stdin.write(("%s\nkey\n%s\n" % (op, name)).encode())
            proc.stdin.flush()
            if op == "3":  # more than one read of text, which must be spooled
                feed(writer, b"gAAAAA" + b"A" * (TEXT_CHUNK + 4096))
            else:
                feed(writer, b"x" * 200)
            self.wait_for_temporary(proc, before + 1)
            yield proc

    def test_every_terminating_signal_mid_operation_leaves_nothing(self):
        self.write("existing.encrypted", b"keep")
        self.write("existing.clear", b"keep too")
        for sig in terminating_signals():
            for op, name in (("2", "existing"), ("3", "existing")):
                with self.subTest(sig=signal.Signals(sig).name if sig in signal.Signals._value2member_map_ else sig,
                                  op=op):
                    with self.held_operation(op, name) as proc:
                        proc.send_signal(sig)
                        rc = proc.wait(30)
                    # Under a sanitizer a fault signal may end in its report's abort.
                    self.assertLess(rc, 0, "ended by a signal")
                    self.assertEqual(self.temporaries(), [])
                    self.assertEqual(self.read("existing.encrypted"), b"keep")
                    self.assertEqual(self.read("existing.clear"), b"keep too")

    @unittest.skipUnless(os.path.isdir("/proc/self/task") and hasattr(LIBC, "tgkill"),
                         "needs tgkill() and /proc (Linux) to signal one thread")
    def test_a_signal_sent_to_one_worker_thread_ends_the_program(self):
        """A signal sent to a thread, not to the process, is that thread's
        alone: a worker that held it back would lose it when it ends."""
        self.write("existing.encrypted", b"keep")
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGRTMIN if hasattr(signal, "SIGRTMIN") else signal.SIGUSR1):
            with self.subTest(sig=sig):
                with self.held_operation("2", "existing") as proc:
                    deadline = time.monotonic() + 30
                    while not (workers := [int(t) for t in os.listdir("/proc/%d/task" % proc.pid)
                                           if int(t) != proc.pid]):
                        self.assertLess(time.monotonic(), deadline, "no worker thread to signal")
                        time.sleep(0.005)
                    self.assertEqual(LIBC.tgkill(proc.pid, workers[0], int(sig)), 0)
                    rc = proc.wait(30)
                self.assertEqual(rc, -sig)
                self.assertEqual(self.temporaries(), [])
                self.assertEqual(self.read("existing.encrypted"), b"keep")

    @unittest.skipUnless(os.path.isdir("/proc/self/task"), "needs /proc (Linux) to read each thread's mask")
    def test_no_thread_holds_a_fault_signal_that_the_parent_blocked_or_ignored(self):
        """On macOS a blocked or ignored fault is retried for ever: whatever
        the program was started with, no fault is ignored, and no thread of
        it holds one back, the main thread included."""
        faults = [signal.SIGSEGV, signal.SIGBUS, signal.SIGILL, signal.SIGFPE, signal.SIGTRAP, signal.SIGSYS]
        # Ignored, too: an ignored fault is retried for ever on XNU as well.
        def ignore_faults():
            for sig in faults:
                signal.signal(sig, signal.SIG_IGN)
        with self.held_operation("2", "existing", preexec=ignore_faults) as proc:
            with open("/proc/%d/status" % proc.pid) as f:
                ignored = int(re.search(r"^SigIgn:\s*([0-9a-f]+)", f.read(), re.M).group(1), 16)
            self.assertEqual([signal.Signals(sig).name for sig in faults if ignored & (1 << (sig - 1))], [],
                             "fault signals ignored")
            proc.kill()
        with self.held_operation("2", "existing",
                                 preexec=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, faults)) as proc:
            deadline = time.monotonic() + 30
            while len(tasks := os.listdir("/proc/%d/task" % proc.pid)) < 2:  # the workers start after the output
                self.assertLess(time.monotonic(), deadline, "no worker thread while the file is encrypted")
                time.sleep(0.01)
            # glibc's pthread_create() blocks every signal in the creating
            # thread for the moment it takes, which a look can catch: a
            # thread holds a fault back only if every look sees it held.
            for task in tasks:
                looks = []
                for _ in range(20):
                    try:
                        with open("/proc/%d/task/%s/status" % (proc.pid, task)) as f:
                            blocked = int(re.search(r"^SigBlk:\s*([0-9a-f]+)", f.read(), re.M).group(1), 16)
                    except FileNotFoundError:
                        break  # the thread has ended
                    looks.append([signal.Signals(sig).name for sig in faults if blocked & (1 << (sig - 1))])
                    if not looks[-1]:
                        break
                    time.sleep(0.01)
                self.assertEqual(looks[-1] if looks else [], [], "thread %s%s holds fault signals back" % (
                    task, " (the main thread)" if int(task) == proc.pid else ""))
            proc.kill()

    @unittest.skipUnless(SIGINFO_REWRITE, "needs a tracer (Linux) to deliver signals as macOS does")
    def test_fault_signals_sent_with_the_codes_macos_gives_them_end_the_program(self):
        """XNU gives a fault signal sent with kill() a code that looks like a
        fault's (SIGSEGV 2, SIGBUS 1, ...): the program must end all the
        same, not go on with its temporary files gone."""
        self.write("existing.encrypted", b"keep")
        # The tracer itself stops the leak checker, which traces the process.
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        for sig, code in ((signal.SIGSEGV, 2), (signal.SIGBUS, 1), (signal.SIGILL, 1), (signal.SIGFPE, 1),
                          (signal.SIGSYS, 1)):
            with self.subTest(sig=sig.name, si_code=code):
                with self.held_operation("2", "existing", env=env,
                                         wrapper=[SIGINFO_REWRITE, str(code)]) as tracer:
                    with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
                        (program,) = [int(p) for p in f.read().split()]
                    os.kill(program, sig)
                    rc = tracer.wait(30)
                self.assertLess(rc, 0, "ended by a signal")
                self.assertEqual(self.temporaries(), [])
                self.assertEqual(self.read("existing.encrypted"), b"keep")

    def test_sigkill_while_decrypting_an_altered_token_leaves_no_plaintext(self):
        """With CBC, every block before an altered one decrypts correctly:
        nothing of it may reach the disk before the HMAC is verified."""
        plain = os.urandom(160 << 20)
        self.write("big", plain)
        out, rc = self.run_program("2\nkey\nbig\n4\n")
        self.assertIn("successfully encrypted", out)
        os.remove(self.path("big"))
        token = bytearray(self.read("big.encrypted"))
        token[-100] = ord("A") if token[-100] != ord("A") else ord("B")  # in the last blocks
        self.write("big.encrypted", bytes(token))
        samples = [plain[i:i + 32] for i in (0, 16 << 20, 100 << 20)]
        for delay in (0.0, 0.02, 0.05, 0.1, 0.2, 0.4):
            with self.subTest(delay=delay):
                proc = self.start()
                proc.stdin.write(b"3\nkey\nbig.encrypted\n")
                proc.stdin.flush()
                time.sleep(delay)
                proc.kill()
                proc.wait(30)
                for name in os.listdir(self.dir):
                    if name in ("key", "big.encrypted"):
                        continue
                    data = self.read(name)
                    for sample in samples:
                        self.assertNotIn(sample, data, "%s holds plaintext" % name)
                for name in self.temporaries():  # what a later run cleans up
                    os.remove(self.path(name))
        out, _ = self.run_program("3\nkey\nbig.encrypted\n4\n")
        self.assertIn(NOT_AUTHENTIC % "big.encrypted", out)
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.encrypted", "key"])

    def test_a_killed_runs_temporary_file_is_removed_later_a_live_ones_is_not(self):
        with self.held_operation("2", "one") as killed:
            killed.kill()
            killed.wait(30)
        (stale,) = self.temporaries()
        with self.held_operation("2", "two") as live:
            (fresh,) = [t for t in self.temporaries() if t != stale]
            # Both look old; only the lock tells the live one apart.
            old = time.time() - 3600
            for name in (stale, fresh):
                os.utime(self.path(name), (old, old))
            self.write(".fernlock-x", b"not a name the program makes")
            self.write("small", b"small")
            out, rc = self.run_program("2\nkey\nsmall\n4\n")
            self.assertIn("successfully encrypted", out)
            self.assertFalse(os.path.exists(self.path(stale)))
            self.assertTrue(os.path.exists(self.path(fresh)))
            self.assertEqual(self.read(".fernlock-x"), b"not a name the program makes")
            live.kill()
            live.wait(30)

    @unittest.skipUnless(shutil.which("strace") and sys.platform.startswith("linux"),
                         "needs strace (Linux) to hold the sweep between its checks and the removal")
    def test_a_file_renamed_over_a_stale_one_meanwhile_is_kept(self):
        """The sweep judges the file it opened: one that takes the name
        after that is not the file judged, and stays."""
        stale = ".fernlock-Stale1"
        self.write(stale, b"left over", mode=0o600)
        old = time.time() - 3600
        os.utime(self.path(stale), (old, old))
        self.write("fresh", b"the user's own, just made", mode=0o600)
        self.write("small", b"small")
        log = self.path("..", os.path.basename(self.dir) + ".strace")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        open(log, "w").close()
        # Held for a while as it takes the stale file's lock, the last of
        # the checks before the removal.
        proc = self.start(env={"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}, wrapper=[
            "strace", "-f", "-o", log, "-e", "quiet=attach,exit,path-resolution", "-P", stale, "-e", "trace=flock",
            "-e", "inject=flock:delay_enter=2000000"])
        proc.stdin.write(b"2\nkey\nsmall\n4\n")
        proc.stdin.close()
        deadline = time.monotonic() + 60
        while True:
            with open(log) as f:
                if "flock(" in f.read():
                    break
            if proc.poll() is not None or time.monotonic() > deadline:
                self.fail("the sweep never came to the stale file's lock")
            time.sleep(0.005)
        os.rename(self.path("fresh"), self.path(stale))
        out = proc.stdout.read().decode()
        proc.wait(60)
        self.assertIn(ENCRYPTED % ("small", "small"), out)
        self.assertEqual(self.read(stale), b"the user's own, just made")

    def test_no_core_dump_holds_the_key(self):
        def unlimited_cores():
            resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        old = resource.getrlimit(resource.RLIMIT_CORE)
        try:
            resource.setrlimit(resource.RLIMIT_CORE, (old[1], old[1]))
        except (ValueError, OSError):
            pass
        if resource.getrlimit(resource.RLIMIT_CORE)[0] == 0:
            self.skipTest("core dumps cannot be enabled here")
        started = time.time() - 1
        try:
            with fifo_with_writer(self.path("input")) as writer:
                proc = subprocess.Popen([BIN], stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.dir,
                                        preexec_fn=unlimited_cores)
                proc.stdin.write(b"2\nkey\ninput\n")
                proc.stdin.flush()
                feed(writer, b"x" * 100)
                self.wait_for_temporary(proc)
                if os.path.exists("/proc/%d/limits" % proc.pid):
                    with open("/proc/%d/limits" % proc.pid) as f:
                        self.assertRegex(f.read(), r"Max core file size\s+0\s+0")
                proc.send_signal(signal.SIGQUIT)
                self.assertEqual(proc.wait(30), -signal.SIGQUIT)
                proc.stdin.close()
        finally:
            resource.setrlimit(resource.RLIMIT_CORE, old)
        self.assertEqual(sorted(os.listdir(self.dir)), ["key"])
        self.assertEqual(core_files(proc.pid, self.dir, started), [])


class FifoInputs(ProgramTest):
    """FIFOs as the key, the file to encrypt and the file to decrypt."""
    env = {}
    hang_hint = " (the wait for the FIFO's data, or for its writers' end, went on)"

    def setUp(self):
        super().setUp()
        self.write("key", KEY)

    def test_a_fifo_is_read_from_its_first_writer_however_late(self):
        """With no writer yet there is nothing to read, which is not the same
        as an end: the program waits for the first writer, at every prompt."""
        data = b"written half a second after the name was typed"
        self.write("plain", data)
        self.write("long", os.urandom(TEXT_CHUNK))
        for name in ("plain", "long"):
            self.assertTranscript("2\nkey\n%s\n4\n" % name, MENU + ENC_KEY_PROMPT + ENC_PROMPT +
                                  ENCRYPTED % (name, name) + MENU + FAREWELL, env=self.env)
        token, long_token = self.read("plain.encrypted"), self.read("long.encrypted")
        rows = [
            # name, FIFO, answers, what the writer writes, and the lines after the menu
            ("key", "kfifo", "2\nkfifo\nplain\n", KEY, ENC_KEY_PROMPT + ENC_PROMPT + ENCRYPTED % ("plain", "plain")),
            ("file to encrypt", "efifo", "2\nkey\nefifo\n", data,
             ENC_KEY_PROMPT + ENC_PROMPT + ENCRYPTED % ("efifo", "efifo")),
            ("file to encrypt, the writer writes nothing", "nfifo", "2\nkey\nnfifo\n", b"",
             ENC_KEY_PROMPT + ENC_PROMPT + ENCRYPTED % ("nfifo", "nfifo")),
            ("file to decrypt", "dfifo", "3\nkey\ndfifo\n", token,
             DEC_KEY_PROMPT + DEC_PROMPT + "File 'dfifo' successfully decrypted as 'dfifo.clear'\n"),
            ("file to decrypt, read twice from its spool", "lfifo", "3\nkey\nlfifo\n", long_token,
             DEC_KEY_PROMPT + DEC_PROMPT + "File 'lfifo' successfully decrypted as 'lfifo.clear'\n"),
        ]
        for name, fifo, answers, content, lines in rows:
            with self.subTest(name):
                os.mkfifo(self.path(fifo))
                # Opened without waiting for a writer, a FIFO would read the
                # same here on Linux; on macOS it would read as empty.
                # Where the kernel names the wait, the writer comes only once
                # the program is seen held there (or a bound has passed).
                waited = []
                seen = kernel_names_waits()
                writer = late_writer(self.path(fifo), content, delay=0.5,
                                     before_open=lambda: waited.append(seen and waits_for_a_fifo_writer(self.dir, 20)))
                self.assertTranscript(answers + "4\n", MENU + lines + MENU + FAREWELL, timeout=60, env=self.env)
                writer.join(30)
                if seen:
                    self.assertEqual(waited, [True], "the FIFO was not waited for in open()")
        for made, plain in (("efifo.encrypted", data), ("nfifo.encrypted", b"")):
            self.assertTranscript("3\nkey\n%s\n4\n" % made, MENU + DEC_KEY_PROMPT + DEC_PROMPT +
                                  "File '%s' successfully decrypted as '%s.clear'\n" % (made, made) + MENU + FAREWELL)
            self.assertEqual(self.read(made + ".clear"), plain)
        self.assertEqual(self.read("dfifo.clear"), data)
        self.assertEqual(self.read("lfifo.clear"), self.read("long"))
        self.assertEqual(self.temporaries(), [])

    def test_a_hangup_that_the_parent_ignores_stays_ignored(self):
        """Started under nohup: a SIGHUP while a FIFO is read changes
        nothing, and the run finishes with its output."""
        data = b"the first part, then the rest"
        os.mkfifo(self.path("p"))
        proc = self.start(env=self.env, preexec=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        proc.stdin.write(b"2\nkey\np\n4\n")
        proc.stdin.flush()
        deadline = time.monotonic() + 30
        while True:  # until the program has the FIFO open to read
            try:
                fd = os.open(self.path("p"), os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the program never opened the FIFO")
                time.sleep(0.01)
        try:
            os.write(fd, data[:15])
            time.sleep(0.3)  # the program now waits for more
            os.kill(proc.pid, signal.SIGHUP)
            time.sleep(0.3)
            os.write(fd, data[15:])
        finally:
            os.close(fd)
        try:
            out, _ = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("the program hung after the FIFO's writer went")
        self.assertEqual(out.decode(), MENU + ENC_KEY_PROMPT + ENC_PROMPT + ENCRYPTED % ("p", "p") + MENU + FAREWELL)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(self.temporaries(), [])
        os.remove(self.path("p"))
        self.assertTranscript("3\nkey\np.encrypted\n4\n", MENU + DEC_KEY_PROMPT + DEC_PROMPT +
                              "File 'p.encrypted' successfully decrypted as 'p.encrypted.clear'\n" + MENU + FAREWELL)
        self.assertEqual(self.read("p.encrypted.clear"), data)

    def test_a_key_fifo_kept_open_is_read_no_further_than_any_key_could_be(self):
        os.mkfifo(self.path("kfifo"))
        late_writer(self.path("kfifo"), b"A" * 5000, delay=0.1, hold=20)
        start = time.monotonic()
        self.assertTranscript("2\nkfifo\n4\n", MENU + ENC_KEY_PROMPT + BAD_KEY % "kfifo" + MENU + FAREWELL, timeout=30,
                              env=self.env)
        self.assertLess(time.monotonic() - start, 10, "the key was read to the writer's end")



@unittest.skipUnless(XNU_FIFO_POLL, "needs the preloaded poll() of macOS's kind (Linux)")
class FifoInputsWithThePollOfMacos(FifoInputs):
    """XNU's poll() never reports that a FIFO's writers are gone: every
    FIFO input must end all the same."""
    env = preloaded(XNU_FIFO_POLL)


@unittest.skipUnless(XNU_FIFO_POLL, "needs the preloaded FIFO calls of macOS's kind (Linux)")
@unittest.skipIf(os.environ.get("ASAN_OPTIONS"),
                 "a sanitizer build's stand-in is made for the program, not for the python that probes it here")
class XnuFifoStandIn(unittest.TestCase):
    """The stand-in for XNU's FIFOs answers as a Mac does: select() reports
    the writers' end until a read has returned it, then waits, and so does
    a read; poll() never reports it."""

    def test_the_end_is_reported_once(self):
        probe = ("import os, select, sys, tempfile\n"
                 "path = os.path.join(tempfile.mkdtemp(), 'f'); os.mkfifo(path)\n"
                 "r = os.open(path, os.O_RDONLY | os.O_NONBLOCK); w = os.open(path, os.O_WRONLY)\n"
                 "os.write(w, b'x'); os.close(w); os.set_blocking(r, True)\n"
                 "ready = lambda: 'ready' if select.select([r], [], [], 0.3)[0] else 'waits'\n"
                 "seen = [ready(), repr(os.read(r, 10)), ready(), repr(os.read(r, 10)), ready()]\n"
                 "p = select.poll(); p.register(r, select.POLLIN)\n"
                 "seen.append('ready' if p.poll(300) else 'waits')\n"
                 "import signal\n"
                 "def waited(*_): raise TimeoutError\n"
                 "signal.signal(signal.SIGALRM, waited); signal.setitimer(signal.ITIMER_REAL, 0.3)\n"
                 "try: seen.append(repr(os.read(r, 10)))\n"
                 "except TimeoutError: seen.append('read waits')\n"
                 "print(' '.join(seen))\n")
        out = subprocess.run([sys.executable, "-c", probe], env=dict(os.environ, LD_PRELOAD=XNU_FIFO_POLL),
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout.strip(), "ready b'x' ready b'' waits waits read waits", out.stderr)

    @unittest.skipUnless(shutil.which("strace"), "needs strace to send a signal at a chosen moment")
    def test_a_signal_at_any_moment_of_a_wait_ends_it(self):
        """The kernel's blocking read(), select() and poll() end with EINTR
        whenever a signal comes; so must the stand-in's waits. strace sends
        one at the end of every ioctl(), which the stand-in makes between
        its sleeps, where a wait built of plain sleeps would miss it (as a
        loaded machine's scheduler did, at random) and never end."""
        probe = ("import os, select, signal, sys, tempfile\n"
                 "path = os.path.join(tempfile.mkdtemp(), 'f'); os.mkfifo(path)\n"
                 "r = os.open(path, os.O_RDONLY | os.O_NONBLOCK); w = os.open(path, os.O_WRONLY)\n"
                 "os.write(w, b'x'); os.close(w); os.set_blocking(r, True)\n"
                 "assert os.read(r, 10) == b'x' and os.read(r, 10) == b''\n"
                 "def interrupted(*_): raise InterruptedError\n"
                 "signal.signal(signal.SIGWINCH, interrupted)\n"
                 "try:\n"
                 "    if sys.argv[1] == 'read': os.read(r, 10)\n"
                 "    elif sys.argv[1] == 'select': select.select([r], [], [])\n"
                 "    else: p = select.poll(); p.register(r, select.POLLIN); p.poll()\n"
                 "    print('returned')\n"
                 "except InterruptedError: print('interrupted')\n")
        # (SIGWINCH is ignored until the probe handles it, as python starts.)
        for call in ("read", "select", "poll"):
            with self.subTest(call):
                try:
                    out = subprocess.run(["strace", "-qq", "-o", os.devnull, "-E", "LD_PRELOAD=" + XNU_FIFO_POLL,
                                          "-e", "trace=ioctl", "-e", "inject=ioctl:signal=SIGWINCH",
                                          sys.executable, "-c", probe, call],
                                         capture_output=True, text=True, timeout=30)
                except subprocess.TimeoutExpired:
                    self.fail("the stand-in's %s() after the end went on waiting past a signal" % call)
                self.assertEqual(out.stdout.strip(), "interrupted", out.stderr)


class HostileSurroundings(ProgramTest):

    def setUp(self):
        super().setUp()
        self.write("key", KEY)

    def test_an_output_name_too_long_is_refused_before_the_input_is_read(self):
        """Reading this input would wait for ever: the refusal must come first."""
        name_max = os.pathconf(self.dir, "PC_NAME_MAX")
        for op, prompts, suffix in (("2", ENC_KEY_PROMPT + ENC_PROMPT, ".encrypted"),
                                    ("3", DEC_KEY_PROMPT + DEC_PROMPT, ".clear")):
            with self.subTest(suffix):
                name = "n" * (name_max - len(suffix) + 1)
                with fifo_with_writer(self.path(name)):
                    self.assertTranscript("%s\nkey\n%s\n4\n" % (op, name),
                                          MENU + prompts + "Cannot write '%s%s': File name too long\n" % (name, suffix) +
                                          MENU + FAREWELL, timeout=30)
                self.assertEqual(self.temporaries(), [])

    @unittest.skipUnless(os.path.isfile("/proc/version"), "needs a file that reports no size (Linux's /proc)")
    def test_a_file_that_reports_no_size_is_read_to_its_end(self):
        os.symlink("/proc/version", self.path("version"))
        with open("/proc/version", "rb") as f:
            content = f.read()
        self.assertTrue(content and os.path.getsize("/proc/version") == 0)
        self.assertTranscript("2\nkey\nversion\n3\nkey\nversion.encrypted\n4\n",
                              MENU + ENC_KEY_PROMPT + ENC_PROMPT + ENCRYPTED % ("version", "version") + MENU +
                              DEC_KEY_PROMPT + DEC_PROMPT +
                              "File 'version.encrypted' successfully decrypted as 'version.encrypted.clear'\n" +
                              MENU + FAREWELL)
        self.assertEqual(self.read("version.encrypted.clear"), content)

    @unittest.skipUnless(sys.platform.startswith("linux") and "ASAN_OPTIONS" not in os.environ,
                         "needs an address-space limit that is enforced (Linux) and no sanitizer's reservations")
    def test_no_thread_to_be_had_the_work_is_done_on_one(self):
        """Thread stacks as large as the stack limit, and too little address
        space for one: the work is done on the calling thread instead."""
        stack = 256 << 20

        def big_stacks():
            resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))

        proc = self.start(preexec=big_stacks)
        self.read_until(proc, MENU)
        with open("/proc/%d/status" % proc.pid) as f:
            size = int(re.search(r"VmSize:\s+(\d+) kB", f.read()).group(1)) << 10
        proc.kill()
        limit = size + (64 << 20)  # room for the buffers, none for a stack

        def small_address_space():
            big_stacks()
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        data = os.urandom(3 << 20)
        self.write("p.bin", data)
        self.assertTranscript("2\nkey\np.bin\n3\nkey\np.bin.encrypted\n4\n",
                              MENU + ENC_KEY_PROMPT + ENC_PROMPT + ENCRYPTED % ("p.bin", "p.bin") + MENU +
                              DEC_KEY_PROMPT + DEC_PROMPT +
                              "File 'p.bin.encrypted' successfully decrypted as 'p.bin.encrypted.clear'\n" +
                              MENU + FAREWELL, preexec=small_address_space)
        self.assertEqual(self.read("p.bin.encrypted.clear"), data)

    def test_devices_are_refused_unread(self):
        device = "/dev/zero"
        refused = "Cannot read '%s': not a regular file or a pipe\n" % device
        cases = [
            ("key prompt", "2\n%s\n" % device, ENC_KEY_PROMPT + "Cannot read key file '%s': not a regular file or a pipe\n" % device),
            ("file to encrypt", "2\nkey\n%s\n" % device, ENC_KEY_PROMPT + ENC_PROMPT + refused),
            ("file to decrypt", "3\nkey\n%s\n" % device, DEC_KEY_PROMPT + DEC_PROMPT + refused),
        ]
        for name, answers, lines in cases:
            with self.subTest(name):
                self.assertTranscript(answers + "4\n", MENU + lines + MENU + FAREWELL, timeout=10)

    def test_owner_only_and_usable_whatever_the_umask(self):
        self.write("plain", b"data")
        for mask in (0o377, 0o777):
            with self.subTest(umask=oct(mask)):
                os.remove(self.path("key"))
                out, rc = self.run_program("1\n4\n", preexec=lambda: os.umask(mask))
                name = re.search(r"Key saved to file: (\S+)", out).group(1)
                os.rename(self.path(name), self.path("key"))
                self.assertTranscript("2\nkey\nplain\n3\nkey\nplain.encrypted\n4\n",
                                      MENU + ENC_KEY_PROMPT + ENC_PROMPT +
                                      "File 'plain' successfully encrypted as 'plain.encrypted'\n" + MENU +
                                      DEC_KEY_PROMPT + DEC_PROMPT +
                                      "File 'plain.encrypted' successfully decrypted as 'plain.encrypted.clear'\n" +
                                      MENU + FAREWELL, preexec=lambda: os.umask(mask))
                for made in ("key", "plain.encrypted", "plain.encrypted.clear"):
                    self.assertEqual(stat.S_IMODE(os.stat(self.path(made)).st_mode), 0o600, made)
                self.assertEqual(self.read("plain.encrypted.clear"), b"data")


    def test_closed_standard_descriptors_end_the_run_as_empty_input_does(self):
        """Started with some of its standard descriptors closed (as cron or
        a daemon's wrapper may start it), the program must not hand them
        out to a pipe of its own and read its menu back as answers."""
        rows = (((0, 1), ""), ((0,), MENU + FAREWELL), ((1,), ""), ((2,), MENU + FAREWELL), ((0, 1, 2), ""))
        for closed, expected in rows:
            with self.subTest(closed=closed):
                def close_them(closed=closed):
                    for fd in closed:
                        os.close(fd)
                self.hang_hint = ", started with descriptors %s closed" % (closed,)
                self.assertTranscript("4\n", expected, preexec=close_them, timeout=30)

    def test_openssl_settings_in_the_environment_change_nothing(self):
        """OPENSSL_CONF could otherwise choose which implementation does AES,
        HMAC and random bytes, or stop them all: keys are made and files
        encrypted and decrypted as without it."""
        self.write("plain", b"data" * 1000)
        configs = {
            "FIPS properties": "openssl_conf = init\n[init]\nalg_section = algorithms\n"
                               "[algorithms]\ndefault_properties = fips=yes\n",
            "a provider that cannot load": "openssl_conf = init\n[init]\nproviders = providers\n"
                                           "[providers]\nbroken = broken\n"
                                           "[broken]\nmodule = /nonexistent/broken-provider.so\nactivate = 1\n",
            "a provider that is not there": "openssl_conf = init\n[init]\nproviders = providers\n"
                                            "[providers]\nmissing = missing\n[missing]\nactivate = 1\n",
            # Reading it would wait for a writer for ever.
            "a FIFO nobody writes": None,
        }
        for name, config in configs.items():
            with self.subTest(name):
                if os.path.lexists(self.path("openssl.cnf")):
                    os.remove(self.path("openssl.cnf"))
                if config is None:
                    os.mkfifo(self.path("openssl.cnf"))
                else:
                    self.write("openssl.cnf", config.encode())
                env = {"OPENSSL_CONF": self.path("openssl.cnf")}
                self.hang_hint = ", with OPENSSL_CONF naming %s" % name
                self.assertTranscript("4\n", MENU + FAREWELL, env=env, timeout=30)
                out, rc = self.run_program("1\n4\n", env=env)
                made = re.search(r"^Key saved to file: (\S+)$", out, re.M)
                self.assertIsNotNone(made, out)
                self.assertIn("Generated new key and saved it to %s\n" % made.group(1), out)
                self.assertRegex(self.read(made.group(1)), rb"^[A-Za-z0-9_-]{43}=$")
                os.replace(self.path(made.group(1)), self.path("made"))
                self.assertTranscript("2\nmade\nplain\n3\nmade\nplain.encrypted\n4\n",
                                      MENU + ENC_KEY_PROMPT + ENC_PROMPT + ENCRYPTED % ("plain", "plain") + MENU +
                                      DEC_KEY_PROMPT + DEC_PROMPT +
                                      "File 'plain.encrypted' successfully decrypted as 'plain.encrypted.clear'\n" +
                                      MENU + FAREWELL, env=env)
                self.assertEqual(self.read("plain.encrypted.clear"), b"data" * 1000)
                # What was made under those settings opens without them.
                os.remove(self.path("plain.encrypted.clear"))
                self.assertTranscript("3\nmade\nplain.encrypted\n4\n",
                                      MENU + DEC_KEY_PROMPT + DEC_PROMPT +
                                      "File 'plain.encrypted' successfully decrypted as 'plain.encrypted.clear'\n" +
                                      MENU + FAREWELL)
                self.assertEqual(self.read("plain.encrypted.clear"), b"data" * 1000)


class ChangedInputs(ProgramTest):
    """Another process writes the input while the program reads it: what was
    read is no state the file ever had, so nothing may be made of it."""

    SIZE = 256 << 20

    def setUp(self):
        super().setUp()
        self.write("key", KEY)

    def change_mid_run(self, answers, change):
        proc = self.start()
        proc.stdin.write(answers.encode())
        proc.stdin.flush()
        deadline = time.monotonic() + 60
        while not self.temporaries() and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.001)
        change()
        proc.stdin.write(b"4\n")
        proc.stdin.close()
        out = proc.stdout.read().decode()
        proc.wait(60)
        return out

    def test_changed_while_encrypting(self):
        def overwrite_start():
            with open(self.path("big"), "r+b") as f:
                f.write(b"\x01" * (10 << 20))

        def cut_short():
            os.truncate(self.path("big"), self.SIZE // 2)

        for name, change in (("overwritten", overwrite_start), ("truncated", cut_short)):
            with self.subTest(name):
                with open(self.path("big"), "wb") as f:
                    f.truncate(self.SIZE)
                out = self.change_mid_run("2\nkey\nbig\n", change)
                self.assertIn("File 'big' changed while it was being read; try again once nothing is writing to it\n", out)
                self.assertEqual(sorted(os.listdir(self.dir)), ["big", "key"])

    def test_changed_while_decrypting(self):
        with open(self.path("big"), "wb") as f:
            f.truncate(self.SIZE // 2)
        out, _ = self.run_program("2\nkey\nbig\n4\n")
        self.assertIn("successfully encrypted", out)
        os.remove(self.path("big"))
        token = self.read("big.encrypted")
        # The second read is the one with a temporary file (the output):
        # change text it has yet to read, keeping it a token.
        at = len(token) - 5000
        other = b"B" if token[at:at + 1] != b"B" else b"C"

        def swap_text():
            with open(self.path("big.encrypted"), "r+b") as f:
                f.seek(at)
                f.write(other)

        out = self.change_mid_run("3\nkey\nbig.encrypted\n", swap_text)
        self.assertIn("File 'big.encrypted' changed while it was being read; try again once nothing is writing to it\n", out)
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.encrypted", "key"])

    def test_a_change_that_keeps_size_and_times_is_caught_before_its_plaintext_is_written(self):
        """Between the reads, token text rewritten through a shared mapping
        to pages that are dirty already: size and times stay as they were,
        so only the content can tell. Once a CBC bit-flip that makes one
        block of plaintext read EVIL-PLAINTEXT!!, of which not one byte may
        reach the disk, not even in the temporary file; once the last
        block, which the second read compares apart from the pieces, with
        the tag at the end."""
        evil = b"EVIL-PLAINTEXT!!"
        plain = os.urandom(96 << 20)
        self.write("big", plain)
        out, _ = self.run_program("2\nkey\nbig\n4\n")
        self.assertIn("successfully encrypted", out)
        os.remove(self.path("big"))
        token = self.read("big.encrypted")
        raw = base64.urlsafe_b64decode(token)
        block = (len(plain) // 16) * 3 // 4  # three quarters in: read well after the second read begins
        flipped = bytearray(raw)
        at = 25 + 16 * (block - 1)  # the ciphertext block before it
        for i in range(16):
            flipped[at + i] ^= plain[16 * block + i] ^ evil[i]
        last = bytearray(raw)
        last_at = len(raw) - 32 - 16  # the last ciphertext block, just before the tag
        last[last_at] ^= 1
        rows = [("a block three quarters in", flipped, at, 16 * block),
                ("the last block", last, last_at, None)]
        times_kept = True
        for name, altered, altered_at, watched in rows:
            with self.subTest(name):
                self.write("big.encrypted", token)
                first, end = altered_at // 3 * 3, (altered_at + 16 + 2) // 3 * 3
                start, new_text = first // 3 * 4, base64.urlsafe_b64encode(bytes(altered[first:end]))
                with open(self.path("big.encrypted"), "r+b") as f, \
                        mmap.mmap(f.fileno(), 0, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE) as mapped:
                    for page in range(start // mmap.PAGESIZE, (start + len(new_text)) // mmap.PAGESIZE + 1):
                        offset = page * mmap.PAGESIZE
                        mapped[offset:offset + 1] = mapped[offset:offset + 1]  # dirty now, so the times change now
                    time.sleep(0.05)
                    before = os.stat(self.path("big.encrypted"))
                    proc = self.start()
                    proc.stdin.write(b"3\nkey\nbig.encrypted\n4\n")
                    proc.stdin.close()
                    deadline = time.monotonic() + 60
                    while not self.temporaries() and time.monotonic() < deadline and proc.poll() is None:
                        time.sleep(0.0005)
                    mapped[start:start + len(new_text)] = new_text
                    after = os.stat(self.path("big.encrypted"))
                    seen = set()
                    while proc.poll() is None:
                        if watched is None:
                            time.sleep(0.01)
                            continue
                        for temporary_name in self.temporaries():
                            try:
                                with open(self.path(temporary_name), "rb") as temporary:
                                    seen.add(os.pread(temporary.fileno(), 16, watched))
                            except OSError:
                                pass
                    out = proc.stdout.read().decode()
                self.assertNotIn(evil, seen, "the altered block's plaintext reached the disk")
                self.assertIn("File 'big.encrypted' changed while it was being read; try again once nothing is writing to it\n", out)
                self.assertEqual(sorted(os.listdir(self.dir)), ["big.encrypted", "key"])
                times_kept = times_kept and (before.st_size, before.st_mtime_ns, before.st_ctime_ns) == \
                    (after.st_size, after.st_mtime_ns, after.st_ctime_ns)
        if not times_kept:
            self.skipTest("this file system changes the times on such a write: the content was not the only sign")

    def test_a_token_still_being_copied_in_is_called_changed(self):
        with open(self.path("big"), "wb") as f:
            f.truncate(6 << 20)
        out, _ = self.run_program("2\nkey\nbig\n4\n")
        self.assertIn("successfully encrypted", out)
        token = self.read("big.encrypted")
        half = len(token) // 2
        self.write("copying", token[:half])
        stop = threading.Event()

        def copy_the_rest():
            with open(self.path("copying"), "ab") as f:
                for i in range(half, len(token), 16 << 10):
                    if stop.is_set():
                        break
                    f.write(token[i:i + (16 << 10)])
                    f.flush()
                    time.sleep(0.002)

        copier = threading.Thread(target=copy_the_rest, daemon=True)
        copier.start()
        try:
            out, _ = self.run_program("3\nkey\ncopying\n4\n")
        finally:
            stop.set()
            copier.join(30)
        self.assertIn("File 'copying' changed while it was being read; try again once nothing is writing to it\n", out)
        self.assertFalse(os.path.exists(self.path("copying.clear")))


@unittest.skipUnless(shutil.which("strace") and sys.platform.startswith("linux"),
                     "needs strace (Linux) to see the system calls")
class Durability(ProgramTest):
    """The order in which data and names reach stable storage, and what
    happens when a sync fails, seen in (and injected into) system calls."""

    def setUp(self):
        super().setUp()
        self.write("key", KEY)
        self.write("plain", b"data")

    def traced(self, answers, *strace_args, calls="fsync,rename,renameat,renameat2,link,linkat", preexec=None):
        log = self.path("..", os.path.basename(self.dir) + ".strace")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        open(log, "w").close()  # readable whatever umask the program is given
        # The leak checker traces the process itself, which it cannot do
        # under strace; the other suites run it.
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        out, rc = self.run_program(answers, env=env, preexec=preexec, wrapper=[
            "strace", "-f", "-y", "-e", "quiet=attach,exit,path-resolution", "-o", log, "-e", "trace=" + calls, *strace_args])
        with open(log) as f:
            lines = [re.sub(r"^\d+\s+", "", line.strip()) for line in f if "(" in line]
        return out, lines

    def test_outputs_are_synced_and_locked_until_named_and_the_directory_synced_after(self):
        """The temporary file's descriptor, and with it the lock that keeps
        other runs from taking the file for a stale one, lives until the
        file has its name."""
        for what, answers, verb, name in (
                ("encrypted file", "2\nkey\nplain\n4\n", "rename", "plain.encrypted"),
                ("clear file", "2\nkey\nplain\n3\nkey\nplain.encrypted\n4\n", "rename", "plain.encrypted.clear"),
                ("key file", "1\n4\n", "link", "key.")):
            with self.subTest(what):
                out, calls = self.traced(answers, calls="fsync,close,rename,renameat,renameat2,link,linkat")
                calls = [c for c in calls if not c.startswith("close") or ".fernlock-" in c or name in c]
                named = [i for i, c in enumerate(calls) if c.startswith(verb) and name in c]
                self.assertEqual(len(named), 1, calls)
                i = named[0]
                temp = re.search(r'"([^"]*\.fernlock-\w{6})"', calls[i]).group(1)
                synced = re.match(r"^fsync\((\d+)<[^>]*%s>\) = 0" % re.escape(temp), calls[i - 1])
                self.assertTrue(synced, calls)
                closed = [j for j, c in enumerate(calls) if c.startswith("close(%s<" % synced.group(1))]
                self.assertTrue(closed and closed[0] > i, "the temporary file was closed before it was named")
                self.assertRegex(calls[closed[0] + 1], r"^fsync\(\d+<%s>\) = 0" % re.escape(self.dir), calls)

    def test_a_key_failure_names_the_file_that_was_tried(self):
        out, _ = self.run_program("1\n4\n")
        first = re.search(r"Key saved to file: (\S+)", out).group(1)
        # The first name is taken (a real EEXIST); the second fails.
        out, calls = self.traced("1\n4\n", "-e", "inject=link:error=EIO:when=2")
        if ".2\"" in "".join(calls):  # unless midnight passed in between
            self.assertIn("Cannot save the new key to '%s.2': Input/output error\n" % first, out)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("key.")), [first])

    def test_without_hard_links_a_key_is_made_in_place_and_never_over_another(self):
        out, _ = self.run_program("1\n4\n")
        first = re.search(r"Key saved to file: (\S+)", out).group(1)
        earlier = self.read(first)
        # Every link() fails as on a file system without hard links (FAT).
        out, calls = self.traced("1\n4\n", "-e", "inject=link,linkat:error=EPERM")
        made = re.search(r"Key saved to file: (\S+)", out).group(1)
        if made.startswith(first):  # unless midnight passed in between
            self.assertEqual(made, first + ".2")
        self.assertEqual(self.read(first), earlier)
        self.assertRegex(self.read(made), rb"^[A-Za-z0-9_-]{43}=$")
        self.assertNotEqual(self.read(made), earlier)
        self.assertEqual(self.temporaries(), [])

    def without_hard_links(self, *strace_args, preexec=None):
        """Makes a key where every link() fails as on FAT, with `strace_args`
        (injections into the calls on today's key name) in force. Returns
        the output and today's key name; skips if midnight passed meanwhile."""
        for earlier in self.listing():  # each case on its own
            if earlier.startswith("key."):
                os.remove(self.path(earlier))
        name = "key." + time.strftime("%Y-%m-%d")
        out, _ = self.traced("1\n4\n", "-P", name, "-P", self.path(name), "-e", "inject=link,linkat:error=EPERM",
                             *strace_args, calls="link,linkat,write,fsync", preexec=preexec)
        if name not in out:
            self.skipTest("midnight passed during the run")
        return out, name

    def test_without_hard_links_a_failed_write_or_flush_leaves_no_key(self):
        """In place, the key's own name shows the file while it is written:
        if that fails, the name goes again."""
        for call, error, reason in (("write", "ENOSPC", "No space left on device"),
                                    ("fsync", "EIO", "Input/output error")):
            with self.subTest(call):
                out, name = self.without_hard_links("-e", "inject=%s:error=%s" % (call, error))
                self.assertIn("Cannot save the new key to '%s': %s\n" % (name, reason), out)
                self.assertEqual(self.listing(), ["key", "plain"])

    def test_without_hard_links_a_key_is_owner_only_whatever_the_umask(self):
        for mask in (0o377, 0o777):
            with self.subTest(umask=oct(mask)):
                out, name = self.without_hard_links(preexec=lambda: os.umask(mask))
                self.assertIn("Key saved to file: %s\n" % name, out)
                self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o600)
                self.assertRegex(self.read(name), rb"^[A-Za-z0-9_-]{43}=$")

    def test_a_failed_file_sync_is_reported_and_leaves_nothing(self):
        self.write("plain.encrypted", b"PRECIOUS OLD OUTPUT")
        before = self.snapshot()
        out, _ = self.traced("2\nkey\nplain\n4\n", "-e", "inject=fsync:error=EIO:when=1")
        self.assertIn("Cannot write 'plain.encrypted': Input/output error\n", out)
        self.assertEqual(self.snapshot(), before)

    def test_a_failed_directory_flush_keeps_the_new_file(self):
        """After the rename, what stood under the name is gone already:
        removing the new file too would lose both. It is kept, and the
        message says that its name may not be on the disk yet. A file system
        that cannot sync a directory at all (EINVAL) is no failure."""
        key_saved = re.compile(r"Key saved to file: key\.\S+\n")
        flushed_not = ", but the directory could not be flushed: Input/output error\n"
        advice = "Rename and BACK UP THIS KEY - as you will need it to ENCRYPT/DECRYPT\n"
        rows = [
            ("encrypting", "2\nkey\nplain\n4\n", "EIO",
             "File 'plain' encrypted and saved as 'plain.encrypted'" + flushed_not),
            ("new key", "1\n4\n", "EIO", re.compile(r"New key saved as '(key\.[\d-]+)'" + re.escape(flushed_not) +
                                                     re.escape(advice) + re.escape(MENU))),
            ("new key, directory sync unsupported", "1\n4\n", "EINVAL", key_saved),
        ]
        for name, answers, error, expected in rows:
            with self.subTest(name):
                self.write("plain.encrypted", b"PRECIOUS OLD OUTPUT")
                out, calls = self.traced(answers, "-e", "inject=fsync:error=%s:when=2" % error)
                if isinstance(expected, str):
                    self.assertIn(expected, out)
                else:
                    self.assertRegex(out, expected)
                self.assertEqual(self.temporaries(), [])
                if name == "encrypting":
                    self.assertTranscript("3\nkey\nplain.encrypted\n4\n", MENU + DEC_KEY_PROMPT + DEC_PROMPT +
                                          "File 'plain.encrypted' successfully decrypted as 'plain.encrypted.clear'\n" +
                                          MENU + FAREWELL)
                    self.assertEqual(self.read("plain.encrypted.clear"), b"data")
                elif error == "EIO":
                    self.assertRegex(self.read(expected.search(out).group(1)), rb"^[A-Za-z0-9_-]{43}=$")

    def test_a_directory_that_cannot_be_opened_to_flush_is_said_so(self):
        """A directory with write and search permission but no read (0300)
        cannot be opened to flush it: the output is there, but its name may
        not be on the disk yet. (Opening it is refused by injection here,
        since root may open any directory.)"""
        os.mkdir(self.path("d"))
        self.write("d/plain", b"data")
        out, _ = self.traced("2\nkey\nd/plain\n4\n", "-P", "d/", "-e", "inject=openat:error=EACCES",
                             calls="openat")
        self.assertIn("File 'd/plain' encrypted and saved as 'd/plain.encrypted', but the directory could not be "
                      "flushed: Permission denied\n", out)
        self.assertTrue(os.path.exists(self.path("d", "plain.encrypted")))


if __name__ == "__main__":
    unittest.main()
