"""Runs that end abnormally, and surroundings that are hostile: signals,
SIGKILL, core dumps, FIFOs without a writer, devices, a harsh umask, inputs
changed while they are read, and the order in which outputs reach the disk."""

import base64
import contextlib
import glob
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
                     ProgramTest)

NOT_TOKEN = "File '%s' is not an encrypted file (it holds no Fernet token)\n"
NOT_AUTHENTIC = "File '%s' could not be decrypted: wrong key, or the file was altered\n"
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

    @contextlib.contextmanager
    def held_operation(self, op, name):
        """Starts an operation on a FIFO and yields once the program is in
        the middle of it, with a temporary file on disk (for decryption, the
        spool of its first read)."""
        with fifo_with_writer(self.path(name)) as writer:
            before = len(self.temporaries())
            proc = self.start()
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


class HostileSurroundings(ProgramTest):

    def setUp(self):
        super().setUp()
        self.write("key", KEY)

    def test_a_fifo_without_a_writer_never_blocks_a_prompt(self):
        os.mkfifo(self.path("fifo"))
        cases = [
            ("key prompt", "2\nfifo\n", ENC_KEY_PROMPT + BAD_KEY),
            ("file to encrypt", "2\nkey\nfifo\n",
             ENC_KEY_PROMPT + ENC_PROMPT + "File 'fifo' successfully encrypted as 'fifo.encrypted'\n"),
            ("file to decrypt", "3\nkey\nfifo\n", DEC_KEY_PROMPT + DEC_PROMPT + NOT_TOKEN % "fifo"),
        ]
        for name, answers, lines in cases:
            with self.subTest(name):
                # A hang shows as the timeout; with no writer the FIFO is empty.
                self.assertTranscript(answers + "4\n", MENU + lines + MENU + FAREWELL, timeout=10)
        out, _ = self.run_program("3\nkey\nfifo.encrypted\n4\n")
        self.assertIn("successfully decrypted", out)
        self.assertEqual(self.read("fifo.encrypted.clear"), b"")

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
                self.assertIn("File 'big' changed while it was being read\n", out)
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
        self.assertIn("File 'big.encrypted' changed while it was being read\n", out)
        self.assertEqual(sorted(os.listdir(self.dir)), ["big.encrypted", "key"])


@unittest.skipUnless(shutil.which("strace") and sys.platform.startswith("linux"),
                     "needs strace (Linux) to see the system calls")
class Durability(ProgramTest):
    """The order in which data and names reach stable storage, and what
    happens when a sync fails, seen in (and injected into) system calls."""

    def setUp(self):
        super().setUp()
        self.write("key", KEY)
        self.write("plain", b"data")

    def traced(self, answers, *strace_args):
        log = self.path("..", os.path.basename(self.dir) + ".strace")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        # The leak checker traces the process itself, which it cannot do
        # under strace; the other suites run it.
        env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        out, rc = self.run_program(answers, env=env, wrapper=[
            "strace", "-f", "-y", "-qq", "-o", log, "-e", "trace=fsync,rename,renameat,renameat2,link,linkat",
            *strace_args])
        with open(log) as f:
            calls = [re.sub(r"^\d+\s+", "", line.strip()) for line in f if "(" in line]
        return out, calls

    def test_outputs_are_synced_before_their_name_and_the_directory_after(self):
        for what, answers, verb, name in (
                ("encrypted file", "2\nkey\nplain\n4\n", "rename", "plain.encrypted"),
                ("clear file", "2\nkey\nplain\n3\nkey\nplain.encrypted\n4\n", "rename", "plain.encrypted.clear"),
                ("key file", "1\n4\n", "link", "key.")):
            with self.subTest(what):
                out, calls = self.traced(answers)
                named = [i for i, c in enumerate(calls) if c.startswith(verb) and name in c]
                self.assertEqual(len(named), 1, calls)
                i = named[0]
                temp = re.search(r'"([^"]*\.fernlock-\w{6})"', calls[i]).group(1)
                self.assertRegex(calls[i - 1], r"^fsync\(\d+<[^>]*%s>\) = 0" % re.escape(temp), calls)
                self.assertRegex(calls[i + 1], r"^fsync\(\d+<%s>\) = 0" % re.escape(self.dir), calls)

    def test_a_key_failure_names_the_file_that_was_tried(self):
        out, _ = self.run_program("1\n4\n")
        first = re.search(r"Key saved to file: (\S+)", out).group(1)
        # The first name is taken (a real EEXIST); the second fails.
        out, calls = self.traced("1\n4\n", "-e", "inject=link:error=EIO:when=2")
        if ".2\"" in "".join(calls):  # unless midnight passed in between
            self.assertIn("Cannot save the new key to '%s.2': Input/output error\n" % first, out)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("key.")), [first])

    def test_a_failed_sync_is_reported_and_leaves_nothing(self):
        """EIO on the file's sync or on the directory's; a file system that
        cannot sync a directory (EINVAL) is no failure."""
        key_made = re.compile(r"Key saved to file: key\.\S+\n")
        cases = [
            ("file sync, encrypting", "2\nkey\nplain\n4\n", 1, "EIO", "Cannot write 'plain.encrypted': Input/output error\n"),
            ("directory sync, encrypting", "2\nkey\nplain\n4\n", 2, "EIO",
             "Cannot write 'plain.encrypted': Input/output error\n"),
            ("directory sync, new key", "1\n4\n", 2, "EIO", None),
            ("directory sync unsupported, new key", "1\n4\n", 2, "EINVAL", key_made),
        ]
        for name, answers, when, error, expected in cases:
            with self.subTest(name):
                before = sorted(os.listdir(self.dir))
                out, calls = self.traced(answers, "-e", "inject=fsync:error=%s:when=%d" % (error, when))
                if expected is key_made:
                    self.assertRegex(out, key_made)
                    continue
                if expected is None:
                    self.assertRegex(out, r"Cannot save the new key to 'key\.[\d-]+': Input/output error\n")
                else:
                    self.assertIn(expected, out)
                self.assertEqual(sorted(os.listdir(self.dir)), before)


if __name__ == "__main__":
    unittest.main()
