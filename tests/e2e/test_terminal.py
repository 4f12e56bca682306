"""The program on a real terminal (a tmux pane): completion, recall, dropped
paths, progress, bytes that are not text, resizes and stops. Piped runs are
covered, byte for byte, by the other suites. With FERNLOCK_EXPECT_LIBEDIT
set, each test first checks that the program runs with that libedit."""

import base64
import ctypes
import errno
import fcntl
import itertools
import os
import pwd
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

from harness import BIN, ENC_KEY_PROMPT, ENC_PROMPT, FAREWELL, KEY, MENU, OTHER_KEY, ProgramTest

HAVE_TMUX = shutil.which("tmux") is not None
_sessions = itertools.count()
# Settings of the test run that the program is given: the sanitizers' and
# where to find the libraries under test.
RUN_SETTINGS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "MallocNanoZone", "LD_LIBRARY_PATH")
# When set, the path of the libedit that the program must run with.
EXPECT_LIBEDIT = os.environ.get("FERNLOCK_EXPECT_LIBEDIT")
# A library that makes poll() answer for FIFOs as macOS's does (Linux only).
XNU_FIFO_POLL = os.environ.get("FERNLOCK_XNU_FIFO_POLL")
# A library's thread that only waits, started before main() (Linux only).
IDLE_THREAD = os.environ.get("FERNLOCK_IDLE_THREAD")
# A volume without hard links, where a file may appear just before a rename
# (Linux only).
NO_HARD_LINKS = os.environ.get("FERNLOCK_NO_HARD_LINKS")
# A disk slow for as long as a file is kept (Linux only).
PACED_READS = os.environ.get("FERNLOCK_PACED_READS")
# A terminal that answers a background process, and reports PENDIN, as
# macOS's does (Linux only).
XNU_TTY = os.environ.get("FERNLOCK_XNU_TTY")
# A stand-in for a Mac's volumes that ignore case and normalisation (FUSE,
# Linux only), run with Debian's python3, which has python3-fusepy.
FOLD_FS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "fold_fs.py")


def utf8_locale():
    """A UTF-8 locale that this system has, for tmux: C.UTF-8 is missing
    on macOS before 15, en_US.UTF-8 on many Linux containers."""
    try:
        names = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    except OSError:
        names = []
    utf8 = [n for n in names if n.lower().replace("-", "").endswith(".utf8")]
    for preferred in ("c.utf8", "en_us.utf8"):
        for name in utf8:
            if name.lower().replace("-", "") == preferred:
                return name
    return utf8[0] if utf8 else "C.UTF-8"


TMUX_LOCALE = utf8_locale()


@unittest.skipUnless(HAVE_TMUX or os.environ.get("FERNLOCK_REQUIRE_TMUX") == "1", "tmux is missing")
class Terminal(ProgramTest):

    def setUp(self):
        super().setUp()
        self.write("key", KEY)
        # Short: a socket's path is limited to 103 bytes on macOS, and tmux
        # puts it under a long temporary directory there.
        self.socket = "fl%d-%d" % (os.getpid() % 100000, next(_sessions))
        # The program runs with nothing in its environment but TERM, as it
        # depends on no locale or other setting. The shell shows its exit
        # status; the shell's trap lets it outlive a Ctrl-C.
        # (The test run's own settings are passed on.)
        self.addCleanup(self.tmux, "kill-server", check=False)
        # Each pane's processes, ended before the server: a pane killed or
        # respawned leaves what its script started beside the program, and
        # what it exec'd to stay open, running for ever.
        self.pane_sessions = set()
        self.addCleanup(self.end_pane_sessions)
        self.launch()

    def launch(self, wrapper=()):
        """Starts the program in the pane (again, if it runs already), under
        `wrapper` if one is given."""
        keep = " ".join("%s='%s'" % (k, os.environ[k]) for k in RUN_SETTINGS if k in os.environ)
        command = " ".join("'%s'" % w for w in wrapper) + ' "$0"'
        run = ["sh", "-c", 'trap : INT; env -i TERM="$TERM" %s %s; echo "exit=$?"; exec sleep 100000' % (
            keep, command), BIN]
        if wrapper:
            # A clean screen first, so that only the new run's menu is seen.
            self.tmux("send-keys", "-R", "-t", "t")
            self.tmux("clear-history", "-t", "t")
            self.tmux("respawn-pane", "-k", "-t", "t", "-c", self.dir, *run)
        else:
            self.tmux("new-session", "-d", "-s", "t", "-x", "200", "-y", "50", "-c", self.dir, *run)
        self.wait_for("Enter a number to select an option:")
        if not wrapper:
            self.check_libedit()

    def tmux(self, *args, check=True):
        # tmux itself in UTF-8, so that it passes and shows what is typed.
        env = dict(os.environ, TERM="xterm", LC_ALL=TMUX_LOCALE)
        out = subprocess.run(["tmux", "-u", "-L", self.socket, *args], env=env, check=check,
                             capture_output=True, text=True).stdout
        if args[0] in ("new-session", "respawn-pane"):
            # A pane's process leads a session of its own, which all that
            # the pane starts joins.
            panes = subprocess.run(["tmux", "-L", self.socket, "list-panes", "-a", "-F", "#{pane_pid}"], env=env,
                                   capture_output=True, text=True).stdout.split()
            self.pane_sessions.update(int(p) for p in panes)
        return out

    def end_pane_sessions(self):
        for session in self.pane_sessions:
            subprocess.run(["pkill", "-KILL", "-s", str(session)], capture_output=True)

    def pane(self, what):
        return self.tmux("display-message", "-p", "-t", "t", "#{%s}" % what).strip()

    def program_pid(self):
        """The program's process: the only child of the pane's shell."""
        shell = int(self.pane("pane_pid"))
        if os.path.isdir("/proc"):
            for entry in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        stat = f.read()
                except OSError:
                    continue
                if int(stat.rsplit(")", 1)[1].split()[1]) == shell:  # the name may hold blanks
                    return int(entry)
        else:
            for line in subprocess.run(["ps", "-A", "-o", "pid=,ppid="], capture_output=True,
                                       text=True, check=True).stdout.splitlines():
                pid, ppid = map(int, line.split())
                if ppid == shell:
                    return pid
        self.fail("the program's process was not found")

    def stopped(self, pid):
        if os.path.isdir("/proc"):
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "T"
        return subprocess.run(["ps", "-o", "stat=", "-p", str(pid)], capture_output=True,
                              text=True).stdout.startswith("T")

    def check_libedit(self, pid=None):
        if EXPECT_LIBEDIT:
            self.assertEqual(self.mapped_libedits(pid), {os.path.realpath(EXPECT_LIBEDIT)},
                             "the program does not run with the libedit under test")

    def mapped_libedits(self, pid=None):
        """The libedit files mapped into the running program."""
        maps = "/proc/%d/maps" % (pid or self.program_pid())
        if not os.path.exists(maps):
            self.fail("no %s to see which libedit the program runs with" % maps)
        with open(maps) as f:
            files = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
        return {os.path.realpath(p) for p in files if os.path.basename(p).startswith("libedit")}

    def pane_terminal(self):
        """The pane's terminal, opened without becoming ours."""
        fd = os.open(self.pane("pane_tty"), os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        return fd

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "t", "-l", text)

    def screen(self, joined=False):
        """The pane's text; joined, a line wrapped at the pane's edge is one line."""
        return self.tmux("capture-pane", "-p", *(["-J"] if joined else []), "-t", "t")

    def wait_for(self, text, timeout=30, times=1, joined=False):
        """Waits until `text` is on the screen `times` times."""
        text = text.rstrip(" ")  # the pane's lines come without trailing blanks
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            screen = self.screen(joined)
            if screen.count(text) >= times:
                return screen
            time.sleep(0.05)
        self.fail("%r never showed; the screen:\n%s" % (text, self.screen()))

    def encrypt(self, typed, *keys):
        """Chooses encryption with the key and types the file prompt's answer."""
        # Each round waits for its own prompts: one more of each on the screen.
        key_prompt, file_prompt = "Enter file path to key to use for encryption:", "Enter filename to be ENCRYPTED:"
        screen = self.screen()
        self.keys("2", "Enter")
        self.wait_for(key_prompt, times=screen.count(key_prompt) + 1)
        self.type("key")
        self.keys("Enter")
        self.wait_for(file_prompt, times=screen.count(file_prompt) + 1)
        if typed:
            self.type(typed)
        if keys:
            self.keys(*keys)

    def decrypt(self, key, typed):
        """Chooses decryption with the key file `key` and gives the file."""
        key_prompt, file_prompt = "Enter file path to KEY to use for DECRYPTION:", "Enter filename to be DECRYPTED:"
        screen = self.screen()
        self.keys("3", "Enter")
        self.wait_for(key_prompt, times=screen.count(key_prompt) + 1)
        self.type(key)
        self.keys("Enter")
        self.wait_for(file_prompt, times=screen.count(file_prompt) + 1)
        self.type(typed)
        self.keys("Enter")

    def test_tab_completes_a_unique_prefix_literally(self):
        self.write("my file (1).txt", b"spaces and brackets")
        self.write("other", b"x")
        self.encrypt("my", "Tab", "Enter")
        self.wait_for("File 'my file (1).txt' successfully encrypted as 'my file (1).txt.encrypted'")

    def test_tab_on_an_ambiguous_prefix_completes_the_common_part_then_lists(self):
        self.write("same-one", b"1")
        self.write("same-two", b"2")
        os.mkdir(self.path("sub"))
        self.write("sub/inner.txt", b"3")
        self.encrypt("sa", "Tab")
        self.wait_for("Enter filename to be ENCRYPTED: same-")
        self.keys("Tab")
        self.wait_for("same-one  same-two")
        self.type("two")
        self.keys("Enter")
        self.wait_for("File 'same-two' successfully encrypted as 'same-two.encrypted'")
        self.encrypt("su", "Tab", "Tab", "Enter")  # a directory completes with its slash
        self.wait_for("File 'sub/inner.txt' successfully encrypted as 'sub/inner.txt.encrypted'")

    def test_tab_lists_the_names_in_columns_that_fit_the_window(self):
        """Names down the columns, as a shell lists them, none cut across two
        lines however narrow the window."""
        names = ["report-%d-final.txt" % n for n in range(1, 7)]  # 18 columns each
        for name in names:
            self.write(name, b"x")
        self.tmux("resize-window", "-t", "t", "-x", "45")
        tty = self.pane_terminal()
        deadline = time.monotonic() + 30
        while self.columns(tty) != 45 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.encrypt("rep", "Tab", "Tab")
        # Two columns of 18 and a gap of 2 fit in 45, three would not.
        rows = ["%s  %s" % (names[i], names[i + 3]) for i in range(3)]
        self.wait_for("\n".join(rows) + "\n")
        self.keys("C-c")
        self.wait_for("Enter a number to select an option:", times=2)

    def line_after(self, prompt, expected, timeout=10):
        """Waits until the last line that starts with `prompt` reads
        `prompt` + `expected`, and nothing more."""
        deadline = time.monotonic() + timeout
        while True:
            lines = [l for l in self.screen().splitlines() if l.startswith(prompt.rstrip(" "))]
            line = lines[-1][len(prompt):] if lines else None
            if line == expected.rstrip(" ") or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(line, expected.rstrip(" "))

    def test_arrow_up_recalls_the_earlier_answers_of_the_same_prompt(self):
        """Key files at a key prompt, files at a file prompt; an answer given
        twice in a row, once."""
        self.write("first.txt", b"1")
        self.write("second.txt", b"2")
        self.encrypt("first.txt", "Enter")
        self.wait_for("File 'first.txt' successfully encrypted")
        for n in range(2):
            self.encrypt("second.txt", "Enter")
            # This time's line: the one before is on the screen already.
            self.wait_for("File 'second.txt' successfully encrypted", times=n + 1)
            os.remove(self.path("second.txt.encrypted"))
        os.remove(self.path("first.txt.encrypted"))  # or the same answer is asked about
        key_prompt, file_prompt = "Enter file path to key to use for encryption: ", "Enter filename to be ENCRYPTED: "
        self.keys("2", "Enter")
        self.wait_for(key_prompt, times=4)
        for presses, expected in ((1, "key"), (2, "key")):  # one key file given before, and no file
            with self.subTest(prompt="key", presses=presses):
                self.keys("Up")
                self.line_after(key_prompt, expected)
        self.keys("Enter")
        self.wait_for(file_prompt, times=4)
        for presses, expected in ((1, "second.txt"), (2, "first.txt"), (3, "first.txt")):  # and no key
            with self.subTest(prompt="file", presses=presses):
                self.keys("Up")
                self.line_after(file_prompt, expected)
        self.keys("Enter")
        self.wait_for("File 'first.txt' successfully encrypted as 'first.txt.encrypted'\n" +
                      "1) Generate a new key", times=2)

    def test_the_editing_keys_of_a_shell(self):
        """The same on Debian's libedit and on Apple's, whose own map gives
        Ctrl-W and Ctrl-U other work."""
        prompt = "Enter filename to be ENCRYPTED: "
        self.encrypt("")
        rows = [  # keys after "alpha beta gamma", then text typed, and the line
            (["C-w"], "", "alpha beta "),
            (["C-w", "C-w"], "x", "alpha x"),
            (["M-b", "M-b", "C-u"], "", "beta gamma"),
            (["M-b", "C-k"], "", "alpha beta "),
            (["C-a"], "x", "xalpha beta gamma"),
            (["C-a", "C-e"], "x", "alpha beta gammax"),
            (["C-a", "M-f"], "x", "alphax beta gamma"),
        ]
        for keys_, typed, expected in rows:
            with self.subTest(keys=keys_):
                self.type("alpha beta gamma")
                self.line_after(prompt, "alpha beta gamma")
                self.keys(*keys_)
                if typed:
                    self.type(typed)
                self.line_after(prompt, expected)
                self.keys("C-e", "C-u")
                self.line_after(prompt, "")

    def test_dropped_paths(self):
        self.write("dropped file (1).txt", b"dropped")
        cases = [
            ("backslash escapes and a trailing blank", "dropped\\ file\\ \\(1\\).txt "),
            ("single quotes", "'dropped file (1).txt' "),
        ]
        for name, typed in cases:
            with self.subTest(name):
                self.encrypt(typed, "Enter")
                self.wait_for("File 'dropped file (1).txt' successfully encrypted as "
                              "'dropped file (1).txt.encrypted'", times=cases.index((name, typed)) + 1)
                os.remove(self.path("dropped file (1).txt.encrypted"))

    def test_the_path_as_typed_wins(self):
        self.write("a b", b"unescaped")
        self.write("a\\ b", b"literal")
        self.encrypt("a\\ b", "Enter")
        self.wait_for("File 'a\\ b' successfully encrypted as 'a\\ b.encrypted'")
        self.assertFalse(os.path.exists(self.path("a b.encrypted")))

    def test_non_ascii_names(self):
        """Typed, completed, recalled and dropped, in a program started with
        no locale in its environment."""
        self.write("caf\u00e9 r\u00e9sum\u00e9.txt", b"1")
        self.encrypt("caf\u00e9 r\u00e9sum\u00e9.txt", "Enter")
        self.wait_for("File 'caf\u00e9 r\u00e9sum\u00e9.txt' successfully encrypted")
        self.write("\u65e5\u672c\u8a9e\u30e1\u30e2.txt", b"2")
        self.encrypt("\u65e5\u672c", "Tab", "Enter")
        self.wait_for("File '\u65e5\u672c\u8a9e\u30e1\u30e2.txt' successfully encrypted")
        os.remove(self.path("\u65e5\u672c\u8a9e\u30e1\u30e2.txt.encrypted"))  # or the same answer is asked about
        self.keys("2", "Enter")
        self.wait_for("Enter file path to key to use for encryption:", times=3)
        self.keys("Up", "Enter")  # the key
        self.wait_for("Enter filename to be ENCRYPTED:", times=3)
        self.keys("Up", "Enter")  # the Japanese name, the last file given
        self.wait_for("File '\u65e5\u672c\u8a9e\u30e1\u30e2.txt' successfully encrypted", times=2)
        self.write("Gr\u00f6\u00dfe & Ma\u00df.txt", b"3")
        self.encrypt("Gr\u00f6\u00dfe\\ \\&\\ Ma\u00df.txt ", "Enter")  # as a drop types it
        self.wait_for("File 'Gr\u00f6\u00dfe & Ma\u00df.txt' successfully encrypted")

    def test_bytes_that_are_not_utf8_are_dropped_and_the_line_goes_on(self):
        """Whatever the line editor: Apple's once took such a byte for the
        end of input after a few more keys, or hung."""
        self.write("not.txt", b"1")
        self.write("caf\u00e9.txt", b"2")
        cases = [  # what is typed, in parts: text, or bytes sent raw
            ("a Latin-1 \u00e9", ["not", b"\xe9", ".txt"], "not.txt"),
            ("a lone continuation byte", ["not", b"\x80", ".txt"], "not.txt"),
            ("a character cut short", ["not", b"\xe6\x97", ".txt"], "not.txt"),
            ("an overlong slash", ["not", b"\xc0\xaf", ".txt"], "not.txt"),
            ("a surrogate half", ["not", b"\xed\xa0\x80", ".txt"], "not.txt"),
            ("first on the line, then a character", [b"\xe9", "caf", b"\xe9", "\u00e9.txt"], "caf\u00e9.txt"),
        ]
        for name, parts, expected in cases:
            with self.subTest(name):
                self.tmux("send-keys", "-R", "-t", "t")  # a clear screen for each
                self.encrypt("")
                for part in parts:
                    if isinstance(part, bytes):
                        self.keys("-H", *("%02x" % b for b in part))
                    else:
                        self.type(part)
                self.keys("Enter")
                self.wait_for("File '%s' successfully encrypted" % expected)
                os.remove(self.path(expected + ".encrypted"))

    def columns(self, fd):
        return struct.unpack("HHHH", fcntl.ioctl(fd, termios.TIOCGWINSZ, bytes(8)))[1]

    def test_the_line_follows_every_resize(self):
        typed = ["a" * 50, "b" * 10, "c" * 20]
        tty = self.pane_terminal()
        self.encrypt(typed[0])
        self.wait_for(typed[0])
        for width, more in ((70, typed[1]), (50, typed[2])):
            self.tmux("resize-window", "-t", "t", "-x", str(width))
            deadline = time.monotonic() + 30
            while self.columns(tty) != width and time.monotonic() < deadline:
                time.sleep(0.05)  # until the program has been told
            self.type(more)
            self.wait_for(more, joined=True)
        # Redrawn from the start: at a width the editor does not know, the
        # line comes out garbled.
        self.keys("C-a")
        self.type("X")
        self.wait_for("Enter filename to be ENCRYPTED: X" + "".join(typed), joined=True)
        self.keys("Enter")
        self.wait_for("File not found")

    def test_the_line_goes_on_after_every_stop(self):
        """Ctrl-Z under a shell with job control, the terminal's modes reset
        while stopped (as a shell may do), then fg: the line is still edited
        key by key, the second time as the first."""
        self.write("secret notes.txt", b"1")
        # Stopping needs a parent with job control: in the pane's own group
        # the program is orphaned, and the system ignores Ctrl-Z there.
        # (It takes the place of the first session, which goes only then:
        # a server left without sessions would be on its way out.)
        keep = " ".join("%s='%s'" % (k, os.environ[k]) for k in RUN_SETTINGS if k in os.environ)
        self.tmux("new-session", "-d", "-s", "job", "-x", "200", "-y", "50", "-c", self.dir,
                  "sh", "-c", 'exec env -i TERM="$TERM" PS1="$ " %s /bin/sh -i' % keep)
        self.tmux("kill-session", "-t", "t")
        self.tmux("rename-session", "-t", "job", "t")
        self.wait_for("$")
        self.type("'%s'" % BIN)
        self.keys("Enter")
        self.wait_for("Enter a number to select an option:")
        self.check_libedit()
        tty = self.pane_terminal()
        self.encrypt("secret")
        self.wait_for("ENCRYPTED: secret")
        pid = self.program_pid()
        for stop in range(1, 3):
            self.keys("C-z")
            deadline = time.monotonic() + 30
            while not self.stopped(pid) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(self.stopped(pid), "Ctrl-Z did not stop the program")
            modes = termios.tcgetattr(tty)
            self.assertTrue(modes[3] & termios.ICANON and modes[3] & termios.ECHO,
                            "the program stopped with the terminal in the line editor's modes")
            modes[3] |= termios.ICANON | termios.ECHO
            termios.tcsetattr(tty, termios.TCSANOW, modes)
            self.type("fg")
            self.keys("Enter")
            self.keys("C-e")  # a terminal in canonical mode would hold these keys back
            self.type(" %d" % stop)
            self.wait_for("ENCRYPTED: secret" + "".join(" %d" % n for n in range(1, stop + 1)))
        self.keys("C-u")
        self.type("secret")
        self.keys("Tab", "Enter")
        self.wait_for("File 'secret notes.txt' successfully encrypted")

    @unittest.skipUnless(IDLE_THREAD and os.uname().machine in ("x86_64", "aarch64"),
                         "needs the preloaded idle thread and tgkill to signal it alone (Linux)")
    def test_a_return_from_a_stop_handled_on_another_thread_still_reaches_the_line(self):
        """A library's thread (libdispatch's, on a Mac) may be the one that
        handles the return from a stop. The reader, waiting on the terminal,
        must still set the line editor's modes again, or the line goes on in
        the modes the shell left while the program was stopped."""
        asan = os.environ.get("ASAN_OPTIONS")
        self.launch(wrapper=("env", "LD_PRELOAD=" + IDLE_THREAD,
                             *(["ASAN_OPTIONS=%s:verify_asan_link_order=0" % asan] if asan else [])))
        pid = self.program_pid()
        def name(task):
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                return f.read().strip()
        idle = [int(t) for t in os.listdir("/proc/%d/task" % pid) if name(t) == "idle"]
        self.assertEqual(len(idle), 1, "the preloaded idle thread is not there")
        self.encrypt("secret")
        self.wait_for("ENCRYPTED: secret")
        tty = self.pane_terminal()
        os.kill(pid, signal.SIGSTOP)
        deadline = time.monotonic() + 10
        while not self.stopped(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        modes = termios.tcgetattr(tty)
        modes[3] |= termios.ICANON | termios.ECHO
        termios.tcsetattr(tty, termios.TCSANOW, modes)
        tgkill = {"x86_64": 234, "aarch64": 131}[os.uname().machine]
        libc = ctypes.CDLL(None, use_errno=True)
        self.assertEqual(libc.syscall(tgkill, pid, idle[0], int(signal.SIGCONT)), 0, "tgkill failed")
        self.keys("C-e")  # held back by a terminal left in canonical mode
        self.type(" x")
        self.wait_for("ENCRYPTED: secret x", timeout=10)

    def test_a_decomposed_name_completes_from_its_composed_start(self):
        decomposed = "cafe\u0301 notes.txt"  # as APFS may store it
        self.write(decomposed, b"1")
        self.encrypt("caf\u00e9", "Tab", "Enter")  # as a keyboard types it
        self.wait_for("successfully encrypted as 'caf")
        self.assertTrue(os.path.exists(self.path(decomposed + ".encrypted")))

    def test_tilde_is_the_home_directory(self):
        home = pwd.getpwuid(os.getuid()).pw_dir
        if not os.access(home, os.W_OK):
            self.skipTest("the home directory is not writable here")
        names = ["fernlock-tilde-%d-%s.txt" % (os.getpid(), c) for c in "ab"]
        for name in names:
            with open(os.path.join(home, name), "wb") as f:
                f.write(b"in the home directory")
            self.addCleanup(os.remove, os.path.join(home, name))
            self.addCleanup(lambda n=name: os.path.exists(os.path.join(home, n + ".encrypted"))
                            and os.remove(os.path.join(home, n + ".encrypted")))
        self.encrypt("~/", "Tab", "Tab")  # lists the home directory
        self.wait_for(names[0])
        self.wait_for(names[1])
        self.keys("C-u")
        self.type("~/" + names[0][:-len("a.txt")] + "a")
        self.keys("Tab", "Enter")
        target = os.path.join(home, names[0])
        self.wait_for("File '%s' successfully encrypted as '%s.encrypted'" % (target, target))

    def test_names_that_would_drive_the_terminal_are_shown_not_obeyed(self):
        hostile = "\x1b]2;PWNED\x07\x1b[2J\x1b[H"
        shown = "\\x1b]2;PWNED\\x07\\x1b[2J\\x1b[H"
        self.write("a" + hostile + ".txt", b"1")
        self.write("a-other", b"2")
        self.write("h" + hostile + ".txt", b"3")
        self.encrypt("a", "Tab")  # nothing in common past "a": the choices are listed
        self.wait_for("a" + shown + ".txt  a-other")
        self.keys("C-u")
        self.type("h")
        self.keys("Tab", "Enter")
        screen = self.wait_for("successfully encrypted as 'h%s.txt.encrypted'" % shown)
        self.assertTrue(os.path.exists(self.path("h" + hostile + ".txt.encrypted")))
        self.assertTrue(screen.startswith("1) Generate a new key"), "the screen was not cleared")
        self.assertNotIn("PWNED", self.tmux("display-message", "-p", "-t", "t", "#{pane_title}"))

    def test_progress_shows_on_the_terminal_and_is_gone_after(self):
        with open(self.path("large"), "wb") as f:
            f.truncate(1 << 30)  # sparse: quick to make, long enough to watch
        self.encrypt("large", "Enter")
        self.wait_for("MB/s", timeout=60)
        self.assertRegex(self.screen(), r"\d+%  [\d.]+ of 1024\.0 MiB  [\d.]+ MB/s  \d+:\d\d left")
        screen = self.wait_for("File 'large' successfully encrypted as 'large.encrypted'", timeout=300)
        self.assertNotIn("MB/s", screen)
        self.assertNotIn("%", screen)

    def test_lines_redrawn_in_place_fit_a_narrow_terminal(self):
        """A progress line naming a long path, or a waiting line, that wrapped
        would leave a row behind at every redraw: they are cut to fit."""
        deep = "a-directory-with-a-rather-long-name-" * 3
        os.mkdir(self.path(deep))
        for name in ("one", "two"):
            with open(self.path(deep, name), "wb") as f:
                f.truncate(1 << 30)
        os.mkfifo(self.path(deep, "fifo"))
        self.tmux("resize-window", "-t", "t", "-x", "80")
        self.encrypt("%s/one %s/two " % (deep, deep), "Enter")
        self.wait_for("left  file 1 of 2", timeout=60)
        for _ in range(10):
            rows = [r for r in self.screen().splitlines() if "of 2" in r or "MB/s" in r]
            self.assertLessEqual(len(rows), 1, rows)
            self.assertTrue(all(len(r) < 80 for r in rows), rows)
            time.sleep(0.25)
        screen = self.wait_for("2 files: 2 encrypted", timeout=300)
        self.assertNotIn("MB/s", screen)
        self.encrypt("%s/fifo" % deep, "Enter")
        self.wait_for("(Ctrl-C gives up)")
        self.assertEqual(len([r for r in self.screen().splitlines() if "Waiting for" in r]), 1)
        self.keys("C-c")
        screen = self.wait_for("cancelled; nothing was written")
        self.assertNotIn("Waiting for", screen)

    def progress_rows(self, until, timeout=300):
        """The progress lines seen until `until` is on the screen, polled
        as fast as the pane answers: (phase, percent, MiB done, MiB in all,
        the screen it was on), one for each change."""
        rows = []
        deadline = time.monotonic() + timeout
        while True:
            screen = self.screen()
            for line in screen.splitlines():
                m = re.match(r"([a-z][a-z\d ]*?) +(\d+)%  ([\d.]+) of ([\d.]+) MiB", line)
                if m and (not rows or rows[-1][:4] != m.groups()):
                    rows.append(m.groups() + (screen,))
            if until in screen:
                return rows
            if time.monotonic() > deadline:
                self.fail("%r never showed; the screen:\n%s" % (until, screen))

    def test_decryption_shows_its_reads_as_phases_of_the_whole_file(self):
        """Verifying, then decrypting, each counted against the file's
        size; after a wrong key, looking for the key that opens it, once the
        failure has been said. On a file of many reads, so that every piece
        counts in the search too."""
        self.large("big", 1 << 30)
        self.write("key.right", KEY)
        self.write("key.wrong", OTHER_KEY)
        self.assertIn("successfully encrypted", self.run_program("2\nkey\nbig\n4\n")[0])
        size = "%.1f" % (os.path.getsize(self.path("big.encrypted")) / (1 << 20))
        failed = "File 'big.encrypted' could not be decrypted: wrong key, or the file was altered"
        rows = [("key.wrong", "It opens with 'key.right'", ["verifying", "trying 1 other key file"], False),
                ("key.right", "File 'big.encrypted' successfully decrypted as 'big.encrypted.clear'",
                 ["verifying", "decrypting"], True)]
        for key, result, phases, decrypted in rows:
            with self.subTest(key):
                self.fresh_screen()
                self.decrypt(key, "big.encrypted")
                seen = self.progress_rows(result)
                self.assertEqual([p for i, p in enumerate(r[0] for r in seen) if i == 0 or seen[i - 1][0] != p],
                                 phases, [r[:4] for r in seen])
                for phase, percent, done, total, screen in seen:
                    self.assertEqual(total, size)
                    self.assertLessEqual(float(done), float(total))
                    self.assertLessEqual(int(percent), 100)
                    if phase.startswith("trying"):
                        self.assertIn(failed, screen)
                self.assertNotIn("MiB", self.screen())
                self.assertEqual(os.path.exists(self.path("big.encrypted.clear")), decrypted)

    @unittest.skipUnless(shutil.which("strace") and os.path.isdir("/proc"), "needs strace to slow the reads down")
    def test_a_decryption_that_reads_64_mib_in_all_shows_its_progress(self):
        """40 MiB, read twice: the line shows as for 64 MiB read once. The
        reads are held a tenth of a second each, so the line has time to
        be drawn."""
        self.large("mid", 40 << 20)
        self.assertIn("successfully encrypted", self.run_program("2\nkey\nmid\n4\n")[0])
        self.launch(wrapper=(shutil.which("strace"), "-f", "-o", "/dev/null", "-e", "quiet=attach,exit,path-resolution",
                             "-P", "mid.encrypted", "-e", "trace=read", "-e", "inject=read:delay_exit=100000"))
        self.decrypt("key", "mid.encrypted")
        self.wait_for("verifying", timeout=20)
        self.wait_for("File 'mid.encrypted' successfully decrypted as 'mid.encrypted.clear'", timeout=120)

    def test_a_window_made_narrower_mid_run_keeps_no_broken_progress_line(self):
        """The line was drawn for the old width; the terminal wraps it onto
        several rows, all of which must go when it is redrawn or erased.
        The line that waits for a FIFO's writer likewise."""
        os.mkfifo(self.path("pipe"))
        self.encrypt("pipe", "Enter")
        self.wait_for("Waiting for something to write to 'pipe'... (Ctrl-C gives up)")
        self.tmux("resize-window", "-t", "t", "-x", "30")
        time.sleep(0.5)  # rewrapped
        self.keys("C-c")
        screen = self.wait_for("Encryption of 'pipe' cancelled; nothing was written", joined=True)
        for trace in ("Waiting", "gives up"):
            self.assertNotIn(trace, screen)
        self.tmux("resize-window", "-t", "t", "-x", "200")
        self.large("big")
        self.encrypt("big", "Enter")
        self.wait_for("MB/s", timeout=60)
        self.tmux("resize-window", "-t", "t", "-x", "30")
        screen = self.wait_for("File 'big' successfully encrypted as 'big.encrypted'", timeout=300, joined=True)
        for trace in ("MiB", "MB/s", "left", "%"):
            self.assertNotIn(trace, screen)

    def test_a_window_resized_back_and_forth_mid_run_loses_no_line_above_the_progress(self):
        """A drag, or a quick narrowing and back: the line above the
        progress (here the question answered for this very file) stays,
        and no piece of the progress line is left when the result comes."""
        self.large("big", 2 << 30)
        self.write("big.encrypted", b"old")
        self.tmux("resize-window", "-t", "t", "-x", "100")
        self.encrypt("big", "Enter")
        self.wait_for("'big.encrypted' already exists. Replace it? [y/N]")
        self.type("y")
        self.keys("Enter")
        self.wait_for("MB/s", timeout=60)
        sequences = [
            [40, 30, 100],                           # narrower twice, and back, within a second
            [90, 80, 70, 60, 50, 40, 30] + list(range(40, 101, 10)),  # a drag in 10-column steps
        ]
        # For two seconds, as a person would: the program may hold off its
        # erase while the window moves, but not for ever.
        rounds, end = 0, time.monotonic() + 2
        while time.monotonic() < end:
            for width in sequences[rounds % 2]:
                self.tmux("resize-window", "-t", "t", "-x", str(width))
                time.sleep(0.02)
            rounds += 1
            time.sleep(0.05 * (rounds % 4))  # redraws land at other moments of each round
        screen = self.wait_for("File 'big' successfully encrypted as 'big.encrypted'", timeout=300, joined=True)
        self.assertIn("'big.encrypted' already exists. Replace it? [y/N] y\n", screen,
                      "the line above the progress was erased (after %d rounds of resizing)" % rounds)
        for trace in ("MiB", "MB/s", "left"):
            self.assertNotIn(trace, screen, "a piece of the progress line was left")

    def test_several_files_dropped_at_once(self):
        """Three files dragged from the Finder, as macOS Terminal types them,
        and their encrypted files dragged back."""
        names = ["Tax 2025.pdf", "scan.png", "Notes (old).txt"]
        for name in names:
            self.write(name, os.urandom(1000) + name.encode())
        drop = lambda ns: " ".join(self.path(n).replace(" ", "\\ ").replace("(", "\\(").replace(")", "\\)")
                                   for n in ns) + " "
        self.encrypt(drop(names), "Enter")
        screen = self.wait_for("3 files: 3 encrypted")
        for name in names:
            self.assertIn("File '%s' successfully encrypted as '%s.encrypted'" % (self.path(name), self.path(name)),
                          screen.replace("\n", ""))
        self.keys("3", "Enter")
        self.wait_for("Enter file path to KEY to use for DECRYPTION:")
        self.type("key")
        self.keys("Enter")
        self.wait_for("Enter filename to be DECRYPTED:")
        self.type(drop([n + ".encrypted" for n in names]))
        self.keys("Enter")
        self.wait_for("3 files: 3 decrypted")
        for name in names:
            self.assertEqual(self.read(name + ".encrypted.clear"), self.read(name))

    def test_a_drop_with_a_name_that_is_missing_processes_nothing(self):
        self.write("one.txt", b"1")
        self.write("two.txt", b"2")
        os.symlink("loop", self.path("loop"))
        self.encrypt("one.txt two.txt missing.txt loop ", "Enter")
        self.wait_for("File not found: 'missing.txt'\nCannot read 'loop': Too many levels of symbolic links\n"
                      "1) Generate a new key")
        self.assertEqual(sorted(self.listing()), ["key", "loop", "one.txt", "two.txt"])

    def test_a_drop_too_long_to_be_one_name_is_read_as_words(self):
        names = ["dropped file %03d.txt" % i for i in range(150)]
        for name in names:
            self.write(name, name.encode())
        line = " ".join("'%s'" % self.path(name) for name in names)  # absolute, as Finder drops them
        self.assertGreater(len(line), os.pathconf(self.dir, "PC_PATH_MAX"))
        self.encrypt(line, "Enter")
        self.wait_for("150 files: 150 encrypted", timeout=120)

    def test_an_existing_output_is_replaced_only_when_the_user_says_so(self):
        """A clear file may have been edited since, an encrypted one may be
        the only copy of an older file: at a terminal, nothing is replaced
        unasked."""
        self.write("a b.txt", b"new")
        self.write("a b.txt.encrypted", b"the only copy of the old one")
        question = "'a b.txt.encrypted' already exists. Replace it? [y/N]"
        self.encrypt("a b.txt", "Enter")
        self.wait_for(question)
        self.type("n")
        self.keys("Enter")
        self.wait_for("Kept 'a b.txt.encrypted'; nothing was written for 'a b.txt'\n1) Generate a new key")
        self.assertEqual(self.read("a b.txt.encrypted"), b"the only copy of the old one")
        self.encrypt("a b.txt", "Enter")
        self.wait_for(question, times=2)
        self.type("y")
        self.keys("Enter")
        self.wait_for("File 'a b.txt' successfully encrypted as 'a b.txt.encrypted'")
        self.assertTrue(self.read("a b.txt.encrypted").startswith(b"gAAAAA"))
        self.assertEqual(self.temporaries(), [])

    def test_only_a_yes_replaces_an_existing_output(self):
        """Enter alone, as "no" and anything else, keeps what is there; "y"
        replaces it, typed in either case."""
        question = "'a b.txt.encrypted' already exists. Replace it? [y/N]"
        rows = [("Enter alone", "", False), ("n", "n", False), ("N", "N", False), ("no", "no", False),
                ("something else", "sure", False), ("y", "y", True), ("Y", "Y", True), ("yes", "yes", True),
                ("YES", "YES", True)]
        self.write("a b.txt", b"new")
        for name, answer, replaced in rows:
            with self.subTest(name):
                self.write("a b.txt.encrypted", b"the only copy of the old one")
                self.fresh_screen()
                self.encrypt("a b.txt", "Enter")
                self.wait_for(question)
                if answer:
                    self.type(answer)
                self.keys("Enter")
                if replaced:
                    self.wait_for("File 'a b.txt' successfully encrypted as 'a b.txt.encrypted'\n"
                                  "1) Generate a new key")
                    self.assertTrue(self.read("a b.txt.encrypted").startswith(b"gAAAAA"))
                else:
                    self.wait_for("Kept 'a b.txt.encrypted'; nothing was written for 'a b.txt'\n"
                                  "1) Generate a new key")
                    self.assertEqual(self.read("a b.txt.encrypted"), b"the only copy of the old one")
                self.assertEqual(self.temporaries(), [])

    def test_ctrl_c_or_ctrl_d_at_a_batchs_first_question_stops_the_batch(self):
        """Ctrl-C cancels the file asked about and the rest, and the menu
        comes back; Ctrl-D (the end of input) keeps the file, does none of
        the rest, and ends the run as at any prompt."""
        question = ("'one.encrypted' already exists. Replace it? [y/N; a: yes to all the rest, "
                    "s: no to all the rest]")
        rows = [
            ("Ctrl-C", "C-c", "Encryption of 'one' cancelled; nothing was written\n"
                              "2 files: 0 encrypted, 2 not (cancelled)\n1) Generate a new key", None),
            ("Ctrl-D", "C-d", "Kept 'one.encrypted'; nothing was written for 'one'\n"
                              "2 files: 0 encrypted, 1 kept, 1 not\nthank you and goodbye - ", 0),
        ]
        for name, key, lines, status in rows:
            with self.subTest(name):
                for f in ("one", "two"):
                    self.write(f, f.encode())
                self.write("one.encrypted", b"old one")
                self.fresh_screen()
                self.encrypt("one two", "Enter")
                self.wait_for(question)
                self.keys(key)
                self.wait_for(lines)
                if status is not None:
                    self.assertEqual(self.ended(), status)
                self.assertEqual(self.read("one.encrypted"), b"old one")
                self.assertEqual(sorted(self.listing()), ["key", "one", "one.encrypted", "two"])

    def test_in_a_batch_each_existing_output_is_asked_for_or_all_the_rest_at_once(self):
        for name in ("one", "two", "three"):
            self.write(name, name.encode())
        for name in ("one", "three"):
            self.write(name + ".encrypted", b"old " + name.encode())
        self.encrypt("one two three", "Enter")
        self.wait_for("'one.encrypted' already exists. Replace it? [y/N; a: yes to all the rest, "
                      "s: no to all the rest]")
        self.type("s")
        self.keys("Enter")
        screen = self.wait_for("3 files: 1 encrypted, 2 kept\n")
        self.assertIn("Kept 'three.encrypted'; nothing was written for 'three'", screen)
        self.assertNotIn("'three.encrypted' already exists", screen)
        self.assertEqual((self.read("one.encrypted"), self.read("three.encrypted")), (b"old one", b"old three"))
        self.encrypt("one two three", "Enter")
        self.wait_for("'one.encrypted' already exists.")
        self.type("a")
        self.keys("Enter")
        screen = self.wait_for("3 files: 3 encrypted")
        self.assertEqual(screen.count("already exists"), 2)  # the first batch's one question, and this one's
        for name in ("one", "two", "three"):
            self.assertTrue(self.read(name + ".encrypted").startswith(b"gAAAAA"))

    def test_decryption_asks_about_an_existing_output_only_for_a_file_the_key_opens(self):
        """A wrong key, or a file that is no token, gets its one line and no
        question: answering one would be for nothing. A file that opens is
        asked about before anything is written, in a batch too."""
        self.write("key.other", OTHER_KEY)
        self.write("plan", b"the plan")
        self.write("junk.encrypted", b"not a token")
        self.run_program("2\nkey\nplan\n4\n")
        failed_line = "File 'plan.encrypted' could not be decrypted: wrong key, or the file was altered"
        question = "'plan.encrypted.clear' already exists. Replace it? [y/N"
        rows = [  # what is typed at the key and file prompts, the answer (None: no question), the last line
            ("a wrong key", "key.other", "plan.encrypted", None, failed_line),
            ("no token", "key", "junk.encrypted", None,
             "File 'junk.encrypted' is not an encrypted file (it holds no Fernet token)"),
            ("kept", "key", "plan.encrypted", "n", "Kept 'plan.encrypted.clear'; nothing was written for "
                                                   "'plan.encrypted'"),
            ("a batch", "key", "junk.encrypted plan.encrypted", "y", "2 files: 1 decrypted, 1 not"),
        ]
        for name, key, typed, answer, last in rows:
            with self.subTest(name):
                for f in ("plan.encrypted.clear", "junk.encrypted.clear"):
                    self.write(f, b"my edits")
                self.fresh_screen()
                self.decrypt(key, typed)
                if answer is not None:
                    self.wait_for(question)
                    self.type(answer)
                    self.keys("Enter")
                else:
                    # Whichever comes first: a question that came would wait.
                    deadline = time.monotonic() + 60
                    while last not in self.screen() and "Replace it?" not in self.screen():
                        self.assertLess(time.monotonic(), deadline, "neither the result nor a question came")
                        time.sleep(0.05)
                    self.assertNotIn("Replace it?", self.screen(), "asked about a file that the key does not open")
                self.wait_for(last + "\n", timeout=60)
                self.wait_for("Enter a number to select an option:")  # the screen was cleared before
                self.assertEqual(self.screen().count("Replace it?"), 0 if answer is None else 1,
                                 "asked about a file that the key does not open")
                self.assertEqual(self.read("junk.encrypted.clear"), b"my edits")
                self.assertEqual(self.read("plan.encrypted.clear"), b"the plan" if answer == "y" else b"my edits")
                self.assertEqual(self.temporaries(), [])

    def test_an_answer_typed_before_the_question_is_shown_does_not_answer_it(self):
        """A "y" and Enter typed while the file before is being done were
        meant for something else: the question that comes after is not
        answered by them, but waits for an answer typed once it is shown."""
        self.large("big")
        self.write("m50", b"m50")
        self.write("m50.encrypted", b"old m50")
        self.encrypt("big m50", "Enter")
        self.wait_for("MB/s", timeout=60)
        self.type("y")
        self.keys("Enter")
        self.wait_for("'m50.encrypted' already exists. Replace it? [y/N; a: yes to all the rest, "
                      "s: no to all the rest]", timeout=120)
        time.sleep(1)  # an answer taken would have replaced it by now
        self.assertNotIn("2 files:", self.screen(), "the question did not wait")
        self.assertEqual(self.read("m50.encrypted"), b"old m50")
        self.type("n")
        self.keys("Enter")
        self.wait_for("Kept 'm50.encrypted'; nothing was written for 'm50'\n2 files: 1 encrypted, 1 kept\n")
        self.assertEqual(self.read("m50.encrypted"), b"old m50")

    def test_an_output_gone_while_its_question_is_open_is_not_said_to_be_kept(self):
        """Nothing is written for it either: the answer was to leave the name
        alone, whatever is put there next."""
        for name in ("one", "two"):
            self.write(name, name.encode())
        self.write("one.encrypted", b"old one")
        self.encrypt("one two", "Enter")
        self.wait_for("'one.encrypted' already exists.")
        os.remove(self.path("one.encrypted"))
        self.type("n")
        self.keys("Enter")
        screen = self.wait_for("'one.encrypted' is gone; nothing was written for 'one'\n"
                               "File 'two' successfully encrypted as 'two.encrypted'\n2 files: 1 encrypted, 1 not\n")
        self.assertNotIn("Kept", screen)
        self.assertEqual(sorted(self.listing()), ["key", "one", "two", "two.encrypted"])

    @unittest.skipUnless(shutil.which("strace") and os.path.isdir("/proc"), "needs strace to fail the folder's flush")
    def test_files_saved_whose_folder_could_not_be_flushed_count_as_saved(self):
        # Each file's own flush, then its folder's: the folder's fail.
        self.launch(wrapper=(shutil.which("strace"), "-f", "-o", "/dev/null", "-e", "quiet=attach,exit",
                             "-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2+2"))
        for name in ("a", "b"):
            self.write(name, name.encode())
        self.encrypt("a b", "Enter")
        self.wait_for("File 'a' encrypted and saved as 'a.encrypted', but the directory could not be flushed: "
                      "Input/output error\nFile 'b' encrypted and saved as 'b.encrypted', but the directory could "
                      "not be flushed: Input/output error\n2 files: 2 encrypted\n", joined=True)
        self.assertEqual(sorted(self.listing()), ["a", "a.encrypted", "b", "b.encrypted", "key"])

    def test_an_output_that_appears_while_the_file_is_worked_on_is_kept(self):
        """Nothing was there when the work began, so nothing was asked: what
        another program puts there meanwhile is not replaced unasked; also
        on a file system without hard links, where the new file cannot be
        linked into place and is renamed there by a rename that cannot
        replace, even what appears in the very instant before it; and where
        the volume has no such rename either, the name is looked at before
        the rename."""
        self.large("big.iso")
        written = b"put there meanwhile"
        # (name, wrapper, what the test writes there while the work runs, or
        # None where the wrapper makes a file just before the rename)
        rows = [("hard links", (), written)]
        strace_log = self.path("..", os.path.basename(self.dir) + ".strace")
        if shutil.which("strace"):
            self.addCleanup(lambda: os.path.exists(strace_log) and os.remove(strace_log))
            rows.append(("no hard links", (shutil.which("strace"), "-f", "-o", strace_log, "-e", "quiet=attach,exit",
                                           "-e", "trace=link,linkat,rename,renameat,renameat2",
                                           "-e", "inject=link,linkat:error=EPERM"), written))
        if NO_HARD_LINKS:
            asan = os.environ.get("ASAN_OPTIONS")
            preload = ("env", "LD_PRELOAD=" + NO_HARD_LINKS,
                       *(["ASAN_OPTIONS=%s:verify_asan_link_order=0" % asan] if asan else []))
            rows.append(("no hard links, a file made just before the rename",
                         (*preload, "FERNLOCK_APPEARS_AT=big.iso.encrypted"), None))
            rows.append(("no hard links, nor a rename that cannot replace",
                         (*preload, "FERNLOCK_RENAME_FLAGS_REFUSED=1"), written))
        for name, wrapper, during in rows:
            with self.subTest(name):
                if wrapper:
                    self.launch(wrapper=wrapper)
                self.fresh_screen()
                self.encrypt("big.iso", "Enter")
                if during is not None:
                    self.wait_for("MB/s", timeout=60)
                    self.write("big.iso.encrypted", during)
                self.wait_for("Kept 'big.iso.encrypted', which appeared meanwhile; nothing was written for 'big.iso'",
                              timeout=120)
                self.assertEqual(self.read("big.iso.encrypted"), during or b"appeared meanwhile")
                self.assertEqual(self.temporaries(), [])
                os.remove(self.path("big.iso.encrypted"))
                if name == "no hard links":
                    with open(strace_log) as f:
                        calls = f.read()
                    self.assertRegex(calls, r'renameat2\(AT_FDCWD, "[^"]*\.fernlock-\w{6}", AT_FDCWD, '
                                            r'"big\.iso\.encrypted", RENAME_NOREPLACE\) = -1 EEXIST', calls)
        if len(rows) == 1:
            self.skipTest("needs strace or a preloaded link() to take hard links away")

    def test_a_batch_whose_output_is_one_of_its_own_files_is_refused_whole(self):
        self.write("a", b"a")
        self.write("a.encrypted", b"the user's own")
        self.encrypt("a a.encrypted", "Enter")
        self.wait_for("Nothing was done: encrypting 'a' would write 'a.encrypted', which is one of the files named\n"
                      "1) Generate a new key")
        os.link(self.path("a.encrypted"), self.path("same"))
        os.symlink("a.encrypted", self.path("link"))
        for other in ("same", "link"):  # a hard link, and a symbolic one
            with self.subTest(other):
                self.fresh_screen()
                self.encrypt("a " + other, "Enter")
                self.wait_for("Nothing was done: encrypting 'a' would write 'a.encrypted', which is the same file "
                              "as '%s'\n1) Generate a new key" % other)
        self.assertEqual(self.read("a.encrypted"), b"the user's own")
        self.assertEqual(sorted(self.listing()), ["a", "a.encrypted", "key", "link", "same"])

    @unittest.skipUnless(os.path.exists("/dev/fuse"), "needs FUSE (Linux) for a volume that ignores case")
    def test_names_as_a_volume_that_ignores_case_and_normalisation_compares_them(self):
        """On a volume that finds "A.encrypted" under "a.encrypted" and gives
        each spelling an inode of its own (exFAT through FUSE), a batch whose
        output is one of its files by another spelling is refused whole, and
        a key file is found whatever the case of its "key." """
        backing, vol = self.path("backing"), self.path("vol")
        os.mkdir(backing)
        os.mkdir(vol)
        log = self.path("fold_fs.log")
        with open(log, "wb") as f:
            fs = subprocess.Popen(["/usr/bin/python3", FOLD_FS, backing, vol], stdout=f, stderr=f)
        # After the pane is gone (cleanups run last first): the volume busy no more.
        # Whichever unmounting tool the system has: fusepy needs only libfuse2's.
        unmount = [c for c in (["fusermount3", "-u", "-z", vol], ["fusermount", "-u", "-z", vol],
                               ["umount", "-l", vol]) if shutil.which(c[0])]
        self.addCleanup(lambda: ([subprocess.run(c, capture_output=True) for c in unmount], fs.kill(), fs.wait()))
        deadline = time.monotonic() + 30
        while not os.path.ismount(vol):
            if fs.poll() is not None:
                with open(log) as f:
                    self.fail("the stand-in volume could not be mounted: %s" % f.read())
            self.assertLess(time.monotonic(), deadline, "the stand-in volume was never mounted")
            time.sleep(0.05)
        for name, data in (("key", KEY), ("a", b"a"), ("A.encrypted", b"the user's own"), ("caf\u00e9", b"c"),
                           ("CAFE\u0301.encrypted", b"the user's own too"), ("plan.txt", b"the plan"),
                           ("key.given", OTHER_KEY), ("Key.2026-12-14", KEY)):
            self.write("vol/" + name, data)
        self.assertTrue(os.path.exists(os.path.join(vol, "a.encrypted")), "the stand-in does not ignore case")
        self.assertIn("successfully encrypted", self.run_program("2\nkey\nvol/plan.txt\n4\n")[0])
        with open(self.path("in-vol.sh"), "w") as f:
            f.write('cd vol && exec "$@"\n')
        self.launch(wrapper=("sh", self.path("in-vol.sh")))
        rows = [
            ("case", "a A.encrypted",
             "Nothing was done: encrypting 'a' would write 'a.encrypted', which is one of the files named"),
            ("case and normalisation", "caf\u00e9 CAFE\u0301.encrypted",
             "Nothing was done: encrypting 'caf\u00e9' would write 'caf\u00e9.encrypted', which is one of the files "
             "named"),
        ]
        # Beside the volume, where case counts, two spellings are two files.
        for name, data in (("b", b"b"), ("B.encrypted", b"another file")):
            self.write(name, data)
        rows.append(("case, where it counts", "../b ../B.encrypted", "2 files: 2 encrypted"))
        for name, typed, line in rows:
            with self.subTest(name):
                self.fresh_screen()
                self.encrypt(typed, "Enter")
                self.wait_for(line + "\n1) Generate a new key")
        self.assertEqual(self.read("backing/A.encrypted"), b"the user's own")
        self.assertEqual(self.read("backing/CAFE\u0301.encrypted"), b"the user's own too")
        with self.subTest("a key file named Key."):
            self.fresh_screen()
            self.decrypt("key.given", "plan.txt.encrypted")
            self.wait_for("It opens with 'Key.2026-12-14'\n1) Generate a new key")

    def test_a_link_that_leads_nowhere_at_the_output_name_is_asked_about(self):
        """The name is taken, whatever it leads to: replacing the link is
        the user's call, as for any file there."""
        self.write("x", b"x")
        os.symlink("nowhere", self.path("x.encrypted"))
        self.encrypt("x", "Enter")
        self.wait_for("'x.encrypted' already exists. Replace it? [y/N]")
        self.keys("Enter")
        self.wait_for("Kept 'x.encrypted'; nothing was written for 'x'\n1) Generate a new key")
        self.assertEqual(os.readlink(self.path("x.encrypted")), "nowhere")
        self.assertEqual(sorted(self.listing()), ["key", "x", "x.encrypted"])

    def test_a_new_key_says_where_it_is(self):
        self.keys("1", "Enter")
        screen = self.wait_for("Generated new key and saved it to key.", joined=True)
        name = re.search(r"Key saved to file: (key\.[0-9-]+)", screen).group(1)
        self.wait_for("'%s' is in '%s'; files encrypted with it cannot be opened without it" % (
            name, os.path.realpath(self.dir)), joined=True)

    def test_a_wrong_key_is_followed_by_the_key_file_that_opens_it(self):
        """Looked for beside the key given and in the working folder, and
        named as the user would type it; nothing is decrypted."""
        self.write("plan.txt", b"the plan")
        self.run_program("2\nkey\nplan.txt\n4\n")
        os.mkdir(self.path("keys"))
        failed = "File 'plan.txt.encrypted' could not be decrypted: wrong key, or the file was altered"
        rows = [  # the key given, the one that made the file
            ("key.2026-12-14.2", "key.2026-12-14"),
            ("keys/key.b", "keys/key.a"),
            ("keys/key.b", "key.2026-12-14"),
        ]
        for given, right in rows:
            with self.subTest(given=given, right=right):
                for name in {name for row in rows for name in row}:
                    if os.path.exists(self.path(name)):
                        os.remove(self.path(name))
                self.write(given, OTHER_KEY)
                self.write(right, KEY)
                self.fresh_screen()
                self.decrypt(given, "plan.txt.encrypted")
                self.wait_for("%s\nIt opens with '%s'\n1) Generate a new key" % (failed, right))
                self.assertFalse(os.path.exists(self.path("plan.txt.encrypted.clear")))

    def test_a_long_look_for_the_key_shows_its_work_and_ctrl_c_stops_it_at_once(self):
        """Thousands of key files make a long look even for a file of a few
        MiB, which each piece of goes through every key: the progress line
        shows at once and says how many key files are tried; Ctrl-C stops
        the look at once, whether it is reading the file or still reading
        the key files, says so, and the menu comes back."""
        self.large("big", 4 << 20)
        self.assertIn("successfully encrypted", self.run_program("2\nkey\nbig\n4\n")[0])
        self.write("key.given", OTHER_KEY)
        for i in range(2000):
            self.write("key.%04d" % i, base64.urlsafe_b64encode(os.urandom(32)))
        failed = "File 'big.encrypted' could not be decrypted: wrong key, or the file was altered"
        stopped = "Stopped looking for the key that opens 'big.encrypted'\n1) Generate a new key"
        with self.subTest("reading the file"):
            self.decrypt("key.given", "big.encrypted")
            self.wait_for(failed)
            seen = time.monotonic()
            # Drawn within a fifth of a second, by the work on the first
            # piece, not once that piece has been through every key.
            screen = self.wait_for("trying 2000 other key files", timeout=10)
            self.assertLess(time.monotonic() - seen, 2.0, "the progress line came late")
            line = re.search(r"trying 2000 other key files +(\d+)%  ([\d.]+) of ([\d.]+) MiB.*  \(Ctrl-C stops it\)$",
                             screen, re.M)
            self.assertIsNotNone(line, screen)
            self.assertLessEqual(float(line.group(2)), float(line.group(3)), "the line shows more done than there is")
            self.assertLessEqual(int(line.group(1)), 100)
            self.press_ctrl_c_for(failed + "\n" + stopped, within=2.0)  # the line and the "^C" erased
            self.assertNotIn("MiB", self.screen())
        # Each key file's open held, as on a slow disk: reading them all
        # would take ten seconds.
        slowed = shutil.which("strace") and os.path.isdir("/proc")
        if slowed:
            with self.subTest("reading the key files"):
                self.launch(wrapper=(shutil.which("strace"), "-f", "-o", "/dev/null", "-e", "quiet=attach,exit",
                                     "-e", "trace=openat", "-e", "inject=openat:delay_exit=5000"))
                self.decrypt("key.given", "big.encrypted")
                self.wait_for(failed)
                self.press_ctrl_c_for(stopped, within=2.0)
                self.assertNotIn("trying", self.screen())  # stopped before the file was read
        self.assertFalse(os.path.exists(self.path("big.encrypted.clear")))
        if not slowed:
            self.skipTest("needs strace to slow the key files' reads down")

    def test_a_wrong_key_for_a_fifo_looks_for_no_other(self):
        """A FIFO cannot be read again: the failure is all that is said,
        although a key file here would open what came through it."""
        self.write("plan.txt", b"the plan")
        self.run_program("2\nkey\nplan.txt\n4\n")
        self.write("key.wrong", OTHER_KEY)
        self.write("key.right", KEY)
        os.mkfifo(self.path("p"))
        self.decrypt("key.wrong", "p")
        self.wait_for("Waiting for something to write to 'p'...")
        with open(self.path("p"), "wb") as f:
            f.write(self.read("plan.txt.encrypted"))
        self.wait_for("File 'p' could not be decrypted: wrong key, or the file was altered\n1) Generate a new key")
        self.assertNotIn("It opens with", self.screen())
        self.assertEqual(sorted(self.listing()), ["key", "key.right", "key.wrong", "p", "plan.txt",
                                                  "plan.txt.encrypted"])

    def test_a_wrong_key_no_key_file_here_opens_says_when_the_file_was_made(self):
        """Every key file counted once (a link to one is the same file), the
        key given and files that hold no key not at all, and a FIFO not
        waited for; the time is the one the token gives."""
        self.write("plan.txt", b"the plan")
        self.run_program("2\nkey\nplan.txt\n4\n")
        made = 1614834367  # March 2021: neither now nor when the file was written
        token = base64.urlsafe_b64decode(self.read("plan.txt.encrypted"))
        self.write("plan.txt.encrypted", base64.urlsafe_b64encode(token[:1] + struct.pack(">Q", made) + token[9:]))
        # In local time: the program runs in a zone far from this machine's
        # (whose own may be UTC), and the time is worked out in that zone.
        far = "FAR-14"
        self.launch(wrapper=("env", "TZ=" + far))
        shown = subprocess.run(["env", "-i", "TZ=" + far, sys.executable, "-c", "import time; print(time.strftime("
                                "'%%Y-%%m-%%d %%H:%%M', time.localtime(%d)))" % made],
                               capture_output=True, text=True, check=True).stdout.strip()
        self.assertNotEqual(shown, time.strftime("%Y-%m-%d %H:%M", time.gmtime(made)))
        self.write("key.given", OTHER_KEY)
        self.write("key.c", base64.urlsafe_b64encode(bytes([3] * 32)))
        self.write("key.d", base64.urlsafe_b64encode(bytes([4] * 32)) + b"\n")
        os.symlink("key.c", self.path("key.c-again"))
        os.symlink("key.given", self.path("key.given-again"))
        self.write("key.notes", b"the keys are in the safe\n")
        os.mkfifo(self.path("key.fifo"))
        failed = "File 'plan.txt.encrypted' could not be decrypted: wrong key, or the file was altered"
        self.decrypt("key.given", "plan.txt.encrypted")
        self.wait_for("%s\nNone of the 2 other key files here opens it; the file says it was made %s (not verified)"
                      "\n1) Generate a new key" % (failed, shown))
        for name in ("key.c", "key.d", "key.c-again"):
            os.remove(self.path(name))
        self.fresh_screen()
        self.decrypt("key.given", "plan.txt.encrypted")
        self.wait_for("%s\nNo other key file (key.*) here to try it with; the file says it was made %s (not verified)"
                      % (failed, shown))
        self.assertFalse(os.path.exists(self.path("plan.txt.encrypted.clear")))

    def test_tab_completes_the_word_under_the_cursor_among_several(self):
        self.write("Tax 2025.pdf", b"1")
        self.write("scan.png", b"2")
        self.write("Notes (old).txt", b"3")
        self.encrypt("'Tax 2025.pdf' sc", "Tab")
        self.wait_for("Enter filename to be ENCRYPTED: 'Tax 2025.pdf' scan.png")
        self.type(" No")
        self.keys("Tab")
        self.wait_for("Enter filename to be ENCRYPTED: 'Tax 2025.pdf' scan.png Notes\\ \\(old\\).txt")
        self.keys("Enter")
        self.wait_for("3 files: 3 encrypted")

    def test_a_line_built_with_tab_names_the_files_it_shows(self):
        self.write("letter to bank.txt", b"1")
        self.write("notes.md", b"2")
        self.encrypt("lett", "Tab")
        self.type(" no")
        self.keys("Tab", "Enter")
        self.wait_for("2 files: 2 encrypted")
        self.assertEqual(self.listing(), ["key", "letter to bank.txt", "letter to bank.txt.encrypted", "notes.md",
                                          "notes.md.encrypted"])

    def wait_for_temporary(self, timeout=60):
        """Until the operation has made its temporary output file."""
        deadline = time.monotonic() + timeout
        while not self.temporaries():
            if time.monotonic() > deadline:
                self.fail("no temporary file appeared")
            time.sleep(0.01)

    def large(self, name, size=1 << 30):
        with open(self.path(name), "wb") as f:
            f.truncate(size)  # sparse: quick to make, long enough to interrupt

    def modes(self, tty):
        """What the terminal does with what is typed: "quiet" (lines, but
        no echo: an operation's), "echo" (a shell's), or "raw" (a line
        editor's)."""
        lflag = termios.tcgetattr(tty)[3]
        if not lflag & termios.ICANON:
            return "raw"
        return "echo" if lflag & termios.ECHO else "quiet"

    def test_keys_typed_while_work_runs_are_not_echoed(self):
        """What is typed while an operation runs lands neither on the
        progress line nor before the line that follows (a "^C"); the echo
        is off for the whole operation, a question in it included, and back
        however it ends, on a terminal that changes PENDIN as a Mac's does
        where that can be had."""
        if XNU_TTY:
            self.launch(wrapper=self.preloading(XNU_TTY))
        tty = self.pane_terminal()
        self.large("big")
        self.write("m50", b"m50")
        self.write("m50.encrypted", b"old")
        os.mkfifo(self.path("pipe"))
        # A question first, read in the line editor's modes, then the work.
        self.encrypt("m50 big", "Enter")
        self.wait_for("'m50.encrypted' already exists. Replace it?")
        self.type("y")
        self.keys("Enter")
        self.wait_for("MB/s", timeout=60)
        self.assertEqual(self.modes(tty), "quiet", "the terminal echoes while the work runs")
        self.press_ctrl_c_for("Encryption of 'big' cancelled; nothing was written\n", within=5.0)
        self.assertRegex(self.screen(), r"(?m)^Encryption of 'big' cancelled", "the line does not start clean")
        # Waiting for a FIFO's writer is part of the operation too.
        self.encrypt("pipe", "Enter")
        self.wait_for("Waiting for something to write to 'pipe'")
        self.press_ctrl_c_for("Encryption of 'pipe' cancelled; nothing was written\n")
        self.assertRegex(self.screen(), r"(?m)^Encryption of 'pipe' cancelled", "the line does not start clean")
        # And so is waiting for a key from one.
        self.keys("2", "Enter")
        self.wait_for("Enter file path to key to use for encryption:", times=3)
        self.type("pipe")
        self.keys("Enter")
        self.wait_for("Waiting for something to write to 'pipe'")
        self.press_ctrl_c_for("Reading key file 'pipe' cancelled; nothing was written\n")
        self.assertRegex(self.screen(), r"(?m)^Reading key file 'pipe' cancelled", "the line does not start clean")
        # Ended by a signal while it works: the shell gets its echo back,
        # a line typed meanwhile (which a Mac's terminal marks by clearing
        # PENDIN) notwithstanding.
        self.encrypt("big", "Enter")
        self.wait_for("MB/s", timeout=60)
        self.assertEqual(self.modes(tty), "quiet")
        self.type("typed meanwhile")
        self.keys("Enter")
        deadline = time.monotonic() + 10
        while struct.unpack("i", fcntl.ioctl(tty, termios.FIONREAD, b"\0" * 4))[0] == 0:
            self.assertLess(time.monotonic(), deadline, "what was typed never reached the terminal")
            time.sleep(0.01)
        time.sleep(0.2)  # for the pane to show any echo
        self.assertNotIn("typed meanwhile", self.screen(), "what was typed was echoed")
        os.kill(self.program_pid(), signal.SIGTERM)
        screen = self.wait_for("exit=143")
        self.assertEqual(self.modes(tty), "echo", "the terminal was left without its echo")
        self.assertNotIn("MB/s", screen, "the progress line was left under the shell's lines")

    def test_a_stop_or_the_background_in_the_middle_of_work(self):
        """Ctrl-Z and fg while an operation runs: the shell gets the echo
        while the program is stopped, and the operation its quiet again once
        back. Ctrl-Z and bg: nothing is drawn over the shell's lines, and
        what comes after the work (the menu, or a question about the next
        file of a batch) waits for fg, a second bg notwithstanding.
        Everything the pane is sent is kept, so that a line drawn from the
        background and then erased is still seen; where the slow disk can
        be had, the work goes on in the background for a second at least,
        drawing there if it draws at all, however fast the machine; where a
        Mac's terminal can be had, a call stopped for the background fails
        once the program runs on, as it does there."""
        rows = [  # what is typed at the file prompt, what waits for fg, and what ends the operation
            ("big", "Enter a number", None),
            ("big m50", "Replace it?", "Kept 'm50.encrypted'; nothing was written for 'm50'"),
        ]
        self.large("big", 2 << 30)
        self.write("m50", b"m50")
        self.write("m50.encrypted", b"old")
        preload = [lib for lib in (PACED_READS, XNU_TTY) if lib]
        settings = list(self.preloading(*preload)[1:]) if preload else []
        pace = self.path("slow disk")
        if PACED_READS:
            settings.append("FERNLOCK_PACE=" + pace)
        for typed, waits, ending in rows:
            with self.subTest(typed):
                if os.path.exists(self.path("big.encrypted")):
                    os.remove(self.path("big.encrypted"))
                if PACED_READS:
                    self.write("slow disk", b"")
                self.stop_and_background(typed, waits, ending, settings, pace)

    def stop_and_background(self, typed, waits, ending, settings, pace):
        program = self.launch_from_a_shell(settings)
        log = self.path("pane.log")
        if os.path.exists(log):
            os.remove(log)
        self.tmux("pipe-pane", "-O", "-t", "t", "cat >> '%s'" % log)
        tty = self.pane_terminal()
        self.encrypt(typed, "Enter")
        self.wait_for("MB/s", timeout=60)
        self.keys("C-z")
        screen = self.wait_for("Stopped")
        self.assertNotIn("MB/s", screen, "the progress line was left under the shell's lines")
        self.type("fg")
        self.keys("Enter")
        # Quiet again once continued; the shell's own modes (echo) until then.
        deadline = time.monotonic() + 30
        while self.modes(tty) != "quiet":
            self.assertNotIn("Enter a number to select an option:", self.screen().rsplit("fg", 1)[1],
                             "the operation ended echoing what is typed")
            self.assertLess(time.monotonic(), deadline, "the terminal's echo stayed on after fg")
            time.sleep(0.01)
        self.keys("C-z")
        self.wait_for("Stopped", times=2)
        self.type("bg")
        self.keys("Enter")
        self.wait_for("&\n")  # the shell's line for the job it has sent on in the background
        if PACED_READS:
            time.sleep(1)  # five times the progress line's interval, of work still to do
            self.assertFalse(self.stopped(program) or "successfully encrypted" in self.screen(),
                             "the work did not go on in the background")
            os.remove(pace)
        # The work goes on in the background and ends; the program then
        # stops for the terminal, before what comes next.
        self.wait_for("File 'big' successfully encrypted as 'big.encrypted'", timeout=300)
        deadline = time.monotonic() + 120
        while not self.stopped(program):
            self.assertLess(time.monotonic(), deadline, "the program in the background did not stop for the terminal")
            time.sleep(0.05)
        # Let go on in the background once more (bg): it stops again, still
        # without drawing anything.
        self.bg_until_stopped(program, 2, "the program did not stop again after a second bg")
        self.tmux("pipe-pane", "-t", "t")  # the log is closed
        deadline = time.monotonic() + 30
        while b"successfully encrypted" not in self.read("pane.log"):
            self.assertLess(time.monotonic(), deadline, "the pane's log never got the result")
            time.sleep(0.05)
        sent = self.read("pane.log")
        # After the shell's line for bg (" &"), which it writes before it
        # lets the job go on.
        after_bg = sent[sent.index(b" &\r\n"):]
        self.assertNotIn(b"MB/s", after_bg, "progress was drawn from the background")
        self.assertNotIn(b"\033[J", after_bg, "a line was drawn or erased from the background")
        self.assertNotIn(waits.encode(), after_bg, "%r came from the background" % waits)
        self.type("fg")
        self.keys("Enter")
        self.wait_for(waits, times=2 if waits == "Enter a number" else 1)
        if ending:
            self.type("n")
            self.keys("Enter")
            self.wait_for(ending)
        self.wait_for("Enter a number to select an option:", times=2)
        self.keys("4", "Enter")
        self.wait_for("thank you and goodbye")
        self.wait_gone(program, "the program did not end after 4")
        # The shell keeps the modes that a program ending well leaves, for
        # what it runs next: they must echo.
        self.type("sleep 30")
        self.keys("Enter")
        deadline = time.monotonic() + 30
        while self.modes(tty) == "raw":  # the shell's line editor, until sleep runs
            self.assertLess(time.monotonic(), deadline, "the shell never ran sleep")
            time.sleep(0.01)
        self.assertEqual(self.modes(tty), "echo", "the program left the terminal without its echo")
        self.keys("C-c")

    def test_a_signal_ends_the_program_while_its_output_is_stopped(self):
        """Ctrl-S stops the terminal's output, and the program with it at its
        next line; a signal that ends the program still ends it, for its
        erase of the progress line does not wait for the output to start
        again, and the shell gets its echo back."""
        tty = self.pane_terminal()
        self.large("big", 2 << 30)
        self.encrypt("big", "Enter")
        self.wait_for("MB/s", timeout=60)
        program = self.program_pid()
        self.keys("C-s")
        time.sleep(0.5)  # the next drawing waits for the output
        os.kill(program, signal.SIGTERM)
        try:
            self.wait_gone(program, "a signal did not end the program while its output was stopped (Ctrl-S)",
                           timeout=30)
        finally:
            self.keys("C-q")
        self.assertEqual(self.ended(), 128 + signal.SIGTERM)
        self.assertEqual(self.modes(tty), "echo", "the terminal was left without its echo")
        self.assertEqual(self.temporaries(), [])

    @unittest.skipUnless(shutil.which("setsid"), "needs setsid(1)")
    def test_a_terminal_that_is_not_the_controlling_one_still_shows_progress(self):
        """Started in a session of its own (setsid, and some consoles), the
        program has no controlling terminal, so nothing can put it in the
        background: the progress line is drawn, and nothing typed is echoed
        while it works."""
        self.launch(wrapper=("setsid",))
        # In a session of its own, it is not ended with the pane's.
        program = self.program_pid()
        self.addCleanup(lambda: subprocess.run(["kill", "-KILL", str(program)], capture_output=True))
        tty = self.pane_terminal()
        self.large("big", 2 << 30)
        self.encrypt("big", "Enter")
        self.wait_for("MB/s", timeout=60)
        self.assertEqual(self.modes(tty), "quiet", "the terminal echoes while the work runs")
        self.wait_for("File 'big' successfully encrypted as 'big.encrypted'", timeout=300)
        self.keys("4", "Enter")
        self.assertEqual(self.ended(), 0)

    def test_the_line_that_waits_for_a_fifo_is_back_after_a_stop(self):
        """Ctrl-Z takes the waiting line off, for the shell's lines; fg,
        and it says again what the program waits for."""
        waiting = "Waiting for something to write to 'pipe'... (Ctrl-C gives up)"
        os.mkfifo(self.path("pipe"))
        program = self.launch_from_a_shell()
        self.encrypt("pipe", "Enter")
        self.wait_for(waiting)
        self.keys("C-z")
        screen = self.wait_for("Stopped")
        self.assertNotIn(waiting, screen, "the waiting line was left under the shell's lines")
        self.type("fg")
        self.keys("Enter")
        deadline = time.monotonic() + 30
        while waiting not in self.screen().rsplit("$ fg\n", 1)[-1]:
            self.assertLess(time.monotonic(), deadline, "the waiting line did not come back after fg")
            time.sleep(0.05)
        self.press_ctrl_c_for("Encryption of 'pipe' cancelled; nothing was written\n")
        self.keys("4", "Enter")
        self.wait_for("thank you and goodbye")
        self.wait_gone(program, "the program did not end after 4")

    def test_ctrl_c_cancels_a_long_operation_and_the_menu_comes_back(self):
        self.large("big.iso")
        self.encrypt("big.iso", "Enter")
        self.wait_for("MB/s", timeout=60)
        pressed = time.monotonic()
        self.keys("C-c")
        screen = self.wait_for("Encryption of 'big.iso' cancelled; nothing was written\n1) Generate a new key")
        self.assertLess(time.monotonic() - pressed, 5)
        self.assertNotIn("MB/s", screen)
        self.assertEqual(sorted(self.listing()), ["big.iso", "key"])
        self.keys("4", "Enter")
        self.assertEqual(self.ended(), 0)
        self.assertIn("thank you and goodbye - ", self.screen())

    def test_ctrl_c_in_a_batch_cancels_the_rest_too(self):
        self.write("small", b"done first")
        self.large("big1")
        self.large("big2")
        self.encrypt("small big1 big2 ", "Enter")
        self.wait_for("left  file 2 of 3 'big1'", timeout=60)
        self.keys("C-c")
        self.wait_for("Encryption of 'big1' cancelled; nothing was written\n3 files: 1 encrypted, 2 not (cancelled)")
        self.assertEqual(sorted(self.listing()), ["big1", "big2", "key", "small", "small.encrypted"])

    @unittest.skipUnless(shutil.which("strace") and os.path.isdir("/proc"), "needs strace to slow the flush down")
    def test_ctrl_c_during_the_last_flush_cancels_and_stops_the_rest(self):
        """The flush of a large output to a slow disk can be the longest step:
        a Ctrl-C then still cancels, and the files after it are not begun."""
        self.launch(wrapper=(shutil.which("strace"), "-f", "-o", "/dev/null", "-e", "trace=fsync",
                             "-e", "inject=fsync:delay_enter=3000000"))
        for name in "abc":
            self.write(name, name.encode())
        self.encrypt("a b c ", "Enter")
        time.sleep(1)  # into the first file's flush
        self.keys("C-c")
        self.wait_for("Encryption of 'a' cancelled; nothing was written\n3 files: 0 encrypted, 3 not (cancelled)",
                      timeout=60)
        self.assertEqual(sorted(self.listing()), ["a", "b", "c", "key"])

    @unittest.skipUnless(shutil.which("strace") and os.path.isdir("/proc"), "needs strace to slow the reads down")
    def test_ctrl_c_cancels_at_once_however_slow_the_reads(self):
        """Each read of the input held half a second, as from a slow disk:
        Ctrl-C is answered after the read it falls in, not after the file.
        In encryption, and in a decryption's second read (its first goes at
        full speed, so that the test is soon there)."""
        self.large("big", 24 << 20)
        out, _ = self.run_program("2\nkey\nbig\n4\n")
        self.assertIn("successfully encrypted", out)
        os.rename(self.path("big.encrypted"), self.path("token"))
        # The first read makes at least this many calls (of 1 MiB): every
        # call of the second is held, and at most two of the first.
        first_reads = os.path.getsize(self.path("token")) // (1 << 20)
        rows = [("encrypting", "big", "Encryption", "1+"), ("decrypting", "token", "Decryption", "%d+" % first_reads)]
        for name, typed, operation, slowed in rows:
            with self.subTest(name):
                self.launch(wrapper=(shutil.which("strace"), "-f", "-o", "/dev/null", "-e",
                                     "quiet=attach,exit,path-resolution", "-P", typed, "-e", "trace=read",
                                     "-e", "inject=read:delay_exit=500000:when=" + slowed))
                if operation == "Encryption":
                    self.encrypt(typed, "Enter")
                else:
                    self.keys("3", "Enter")
                    self.wait_for("Enter file path to KEY to use for DECRYPTION:")
                    self.type("key")
                    self.keys("Enter")
                    self.wait_for("Enter filename to be DECRYPTED:")
                    self.type(typed)
                    self.keys("Enter")
                self.wait_for_temporary()  # the output: the slow part has begun
                time.sleep(1)
                pressed = time.monotonic()
                self.keys("C-c")
                self.wait_for("%s of '%s' cancelled; nothing was written\n1) Generate a new key" % (operation, typed),
                              timeout=60)
                # Finishing the file would take a dozen seconds more.
                self.assertLess(time.monotonic() - pressed, 5)
                self.assertEqual(sorted(self.listing()), ["big", "key", "token"])

    @unittest.skipUnless(shutil.which("strace") and os.path.isdir("/proc"), "needs strace to hold the operation up")
    def test_a_second_ctrl_c_within_a_second_ends_the_run(self):
        """Both presses while the operation still runs: the first write of
        its output is held two seconds, as by a slow disk, and the first
        press only asks it to stop. (Each thread's first write is held: the
        menu's first line comes late too.)"""
        self.launch(wrapper=(shutil.which("strace"), "-f", "-o", "/dev/null", "-e", "quiet=attach,exit",
                             "-e", "trace=write", "-e", "inject=write:delay_enter=2000000:when=1"))
        self.large("big.iso", 16 << 20)
        self.encrypt("big.iso", "Enter")
        self.wait_for_temporary()
        time.sleep(0.5)  # into the held write
        self.keys("C-c")
        time.sleep(0.3)  # a person's two presses: never one signal for both
        self.keys("C-c")
        self.assertEqual(self.ended(), 128 + 2)
        self.assertNotIn("cancelled", self.screen())
        self.assertEqual(sorted(self.listing()), ["big.iso", "key"])

    def test_waiting_for_a_fifo_says_so_and_ctrl_c_gives_up(self):
        os.mkfifo(self.path("p"))
        self.encrypt("p", "Enter")
        self.wait_for("Waiting for something to write to 'p'... (Ctrl-C gives up)")
        self.keys("C-c")
        screen = self.wait_for("Encryption of 'p' cancelled; nothing was written\n1) Generate a new key")
        self.assertNotIn("Waiting for", screen)
        self.assertEqual(sorted(self.listing()), ["key", "p"])
        # And a writer that comes is waited for.
        self.encrypt("p", "Enter")
        self.wait_for("Waiting for something to write to 'p'...")
        with open(self.path("p"), "wb") as f:
            f.write(b"late but welcome")
        self.wait_for("File 'p' successfully encrypted as 'p.encrypted'")

    def thread_count(self):
        """The program's threads, where /proc tells; None elsewhere."""
        task = "/proc/%d/task" % self.program_pid()
        return len(os.listdir(task)) if os.path.isdir(task) else None

    def fresh_screen(self):
        """Clears the pane, so that only what comes next is seen."""
        self.tmux("send-keys", "-R", "-t", "t")
        self.tmux("clear-history", "-t", "t")

    def press_ctrl_c_for(self, text, times=1, within=1.0):
        """Presses Ctrl-C and waits for `text`; fails if that takes longer
        than `within` seconds, and the pane's own lag. A second apart from
        the last one, which would otherwise end the run."""
        time.sleep(max(0.0, getattr(self, "last_ctrl_c", 0.0) + 1.2 - time.monotonic()))
        start = self.last_ctrl_c = time.monotonic()
        self.keys("C-c")
        self.wait_for(text, times=times)
        self.assertLess(time.monotonic() - start, within + 0.5, "Ctrl-C was not taken at once")

    def check_fifo_waits(self):
        """Ctrl-C ends every wait on a FIFO at once, leaves no thread behind
        and does nothing to the FIFO that another reader could see; a writer
        that writes and goes ends the input."""
        cancelled = "Encryption of 'p' cancelled; nothing was written\n1) Generate a new key"
        waiting = "Waiting for something to write to 'p'..."
        os.mkfifo(self.path("p"))
        with self.subTest("a key FIFO without a writer"):
            self.fresh_screen()
            self.keys("2", "Enter")
            self.wait_for("Enter file path to key to use for encryption:")
            self.type("p")
            self.keys("Enter")
            self.wait_for(waiting)
            self.press_ctrl_c_for("Reading key file 'p' cancelled; nothing was written\n1) Generate a new key")
        with self.subTest("no writer, and the FIFO replaced meanwhile"):
            self.fresh_screen()
            self.encrypt("p", "Enter")
            self.wait_for(waiting)
            os.remove(self.path("p"))
            os.mkfifo(self.path("p"))
            self.press_ctrl_c_for(cancelled)
            self.assertIn(self.thread_count(), (1, None), "a thread was left behind")
        with self.subTest("another reader of the FIFO is not disturbed"):
            self.fresh_screen()
            other = subprocess.Popen(["cat", self.path("p")], stdout=subprocess.PIPE)
            self.addCleanup(other.kill)
            self.encrypt("p", "Enter")
            self.wait_for(waiting)
            self.press_ctrl_c_for(cancelled)
            time.sleep(0.3)
            self.assertIsNone(other.poll(), "the other reader saw an end")
            with open(self.path("p"), "wb") as f:
                f.write(b"for the other reader")
            self.assertEqual(other.communicate(timeout=10)[0], b"for the other reader")
        with self.subTest("no reader is left waiting"):
            with self.assertRaises(OSError) as no_reader:
                os.close(os.open(self.path("p"), os.O_WRONLY | os.O_NONBLOCK))
            self.assertEqual(no_reader.exception.errno, errno.ENXIO, "a reader was left waiting on the FIFO")
        with self.subTest("a writer that stays silent"):
            self.fresh_screen()
            self.encrypt("p", "Enter")
            self.wait_for(waiting)
            silent = os.open(self.path("p"), os.O_WRONLY)
            try:
                time.sleep(0.3)
                self.press_ctrl_c_for(cancelled)
            finally:
                os.close(silent)
        with self.subTest("a writer that writes and goes"):
            self.fresh_screen()
            self.encrypt("p", "Enter")
            self.wait_for(waiting)
            with open(self.path("p"), "wb") as f:
                f.write(b"late but welcome")
            self.wait_for("File 'p' successfully encrypted as 'p.encrypted'")
        self.assertEqual(sorted(self.listing()), ["key", "p", "p.encrypted"])

    def test_fifo_waits(self):
        self.check_fifo_waits()

    def test_ctrl_c_ends_a_fifo_wait_past_a_thousand_inherited_descriptors(self):
        """A parent that raised its limit and left 1,100 descriptors open:
        the program's own come after them, past FD_SETSIZE, and Ctrl-C
        still ends the wait for a writer that says nothing."""
        if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 2048:
            self.skipTest("no 2,048 descriptors allowed here")
        inherit = ("import os, resource, sys\n"
                   "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
                   "resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2048), hard))\n"
                   "fd = os.open(os.devnull, os.O_RDONLY)\n"
                   "for n in range(3, 1103): os.dup2(fd, n)\n"
                   "os.execv(sys.argv[1], sys.argv[1:])\n")
        self.launch(wrapper=(sys.executable, "-c", inherit))
        with open("/proc/%d/fdinfo/1102" % self.program_pid()) if os.path.isdir("/proc") else open(os.devnull):
            pass  # the descriptors were inherited
        os.mkfifo(self.path("p"))
        self.encrypt("p", "Enter")
        self.wait_for("Waiting for something to write to 'p'...")
        silent = os.open(self.path("p"), os.O_WRONLY)
        self.addCleanup(os.close, silent)
        time.sleep(0.3)
        self.press_ctrl_c_for("Encryption of 'p' cancelled; nothing was written\n1) Generate a new key")
        self.assertEqual(sorted(self.listing()), ["key", "p"])

    @unittest.skipUnless(XNU_FIFO_POLL, "needs the preloaded poll() of macOS's kind (Linux)")
    def test_fifo_waits_with_the_poll_of_macos(self):
        """poll() as XNU has it never reports that a FIFO's writers are gone:
        the program must see the end all the same."""
        self.launch(wrapper=("env", "LD_PRELOAD=" + XNU_FIFO_POLL,
                             "ASAN_OPTIONS=%s:verify_asan_link_order=0" % os.environ.get("ASAN_OPTIONS", "")))
        self.check_fifo_waits()

    @unittest.skipUnless(os.path.isdir("/proc/self/task") and hasattr(ctypes.CDLL(None), "tgkill"),
                         "needs tgkill() and /proc (Linux) to signal one thread")
    def test_ctrl_c_that_lands_on_a_worker_thread_ends_the_wait_for_a_silent_writer(self):
        """macOS delivers the terminal's SIGINT to any thread that takes it,
        not to the one that waits: the wait must hear of it all the same.
        Sent here to a worker alone, while the main thread waits on a FIFO
        whose writer says nothing."""
        os.mkfifo(self.path("p"))
        self.encrypt("p", "Enter")
        self.wait_for("Waiting for something to write to 'p'...")
        silent = os.open(self.path("p"), os.O_WRONLY)
        self.addCleanup(os.close, silent)
        pid = self.program_pid()
        deadline = time.monotonic() + 30
        while not (workers := [int(t) for t in os.listdir("/proc/%d/task" % pid) if int(t) != pid]):
            self.assertLess(time.monotonic(), deadline, "no worker thread to signal")
            time.sleep(0.005)
        time.sleep(0.3)  # the main thread into its wait
        self.assertEqual(ctypes.CDLL(None, use_errno=True).tgkill(pid, workers[0], int(signal.SIGINT)), 0)
        deadline = time.monotonic() + 2
        while "Encryption of 'p' cancelled; nothing was written\n1) Generate a new key" not in self.screen():
            self.assertLess(time.monotonic(), deadline,
                            "the wait for the FIFO's writer went on after a Ctrl-C taken by a worker thread")
            time.sleep(0.05)
        self.assertEqual(sorted(self.listing()), ["key", "p"])

    @unittest.skipUnless(shutil.which("strace") and os.path.isdir("/proc"),
                         "needs strace to hold the program between its look at the name and the open")
    def test_a_fifo_renamed_over_the_file_before_the_open_is_waited_for(self):
        """The name was a file when looked at and is a FIFO when opened: it
        is looked at again, and waited on as a FIFO, not read as an empty
        file."""
        self.write("in", b"the file that was there")
        os.mkfifo(self.path("new-fifo"))
        log = self.path("..", os.path.basename(self.dir) + ".strace")
        self.addCleanup(lambda: os.path.exists(log) and os.remove(log))
        open(log, "w").close()
        self.launch(wrapper=(shutil.which("strace"), "-f", "-o", log, "-e", "quiet=attach,exit,path-resolution",
                             "-P", "in", "-e", "trace=openat", "-e", "inject=openat:delay_enter=1000000:when=1"))
        self.encrypt("in", "Enter")
        deadline = time.monotonic() + 30
        while True:  # until the open is held
            with open(log) as f:
                if 'openat(AT_FDCWD, "in"' in f.read():
                    break
            if time.monotonic() > deadline:
                self.fail("the program never came to open the input")
            time.sleep(0.005)
        os.rename(self.path("new-fifo"), self.path("in"))
        self.wait_for("Waiting for something to write to 'in'...")
        with open(self.path("in"), "wb") as f:
            f.write(b"written to the FIFO")
        self.wait_for("File 'in' successfully encrypted as 'in.encrypted'")
        os.remove(self.path("in"))
        out, _ = self.run_program("3\nkey\nin.encrypted\n4\n")
        self.assertIn("successfully decrypted", out)
        self.assertEqual(self.read("in.encrypted.clear"), b"written to the FIFO")

    def ended(self, timeout=30):
        """Waits for the program to end; returns its exit status (128 + N for signal N)."""
        screen = self.wait_for("exit=", timeout=timeout)
        return int(re.search(r"exit=(\d+)", screen).group(1))

    def children_of_the_pane(self):
        """The processes that the pane's shell started."""
        return self.children_of(int(self.pane("pane_pid")))

    def children_of(self, parent):
        found = set()
        for line in subprocess.run(["ps", "-A", "-o", "pid=,ppid="], capture_output=True,
                                   text=True, check=True).stdout.splitlines():
            pid, ppid = map(int, line.split())
            if ppid == parent:
                found.add(pid)
        return found

    def alive(self, pid):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return False
        return not self.stopped(pid) and "Z" not in subprocess.run(
            ["ps", "-o", "stat=", "-p", str(pid)], capture_output=True, text=True).stdout

    def launch_beside(self, shell_setup=""):
        """Starts the program from a shell script, as a wrapper would, with
        a process beside it in the same process group; returns that
        process's pid and the program's. The script writes the terminal's
        modes (stty -g) before and after the run to modes.before and
        modes.after in a folder of its own, and shows the exit status."""
        modes = tempfile.mkdtemp(prefix="fernlock-modes-")
        self.addCleanup(shutil.rmtree, modes, True)
        keep = " ".join("%s='%s'" % (k, os.environ[k]) for k in RUN_SETTINGS if k in os.environ)
        script = ('%s sleep 100000 & echo "beside=$!"; stty -g >"$1/modes.before"; '
                  'env -i TERM="$TERM" %s "$0"; echo "exit=$?"; stty -g >"$1/modes.after"; '
                  'exec sleep 100000' % (shell_setup, keep))
        self.tmux("send-keys", "-R", "-t", "t")
        self.tmux("clear-history", "-t", "t")
        self.tmux("respawn-pane", "-k", "-t", "t", "-c", self.dir, "sh", "-c", script, BIN, modes)
        screen = self.wait_for("Enter a number to select an option:")
        beside = int(re.search(r"beside=(\d+)", screen).group(1))
        others = self.children_of_the_pane() - {beside}
        self.assertEqual(len(others), 1, "the program's process was not found")
        program = others.pop()
        self.check_libedit(program)
        return modes, beside, program

    def assert_modes_as_before(self, modes):
        deadline = time.monotonic() + 10
        after = os.path.join(modes, "modes.after")
        while not os.path.exists(after) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.1)  # written whole
        with open(os.path.join(modes, "modes.before")) as b, open(after) as a:
            self.assertEqual(a.read(), b.read(), "the terminal's modes were not put back")

    def test_a_signal_sent_to_the_program_reaches_it_alone_and_the_terminal_is_put_back(self):
        """libedit's own handling would send each signal again to the whole
        process group: the script that started the program and what runs
        beside it would end too."""
        self.write("f", b"x")
        self.write("f.encrypted", b"kept")
        places = [
            ("the menu", lambda: self.type("2")),
            ("a file prompt", lambda: self.encrypt("partly typed")),
            ("a question", lambda: (self.encrypt("f", "Enter"), self.wait_for("Replace it?"))),
        ]
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            for place, go in places:
                with self.subTest(signal=sig.name, at=place):
                    modes, beside, program = self.launch_beside()
                    go()
                    time.sleep(0.3)  # the line editor has the terminal
                    os.kill(program, sig)
                    time.sleep(0.3)
                    if subprocess.run(["tmux", "-L", self.socket, "has-session", "-t", "t"],
                                      capture_output=True).returncode != 0:
                        self.fail("the signal ended the script that started the program, and its terminal")
                    self.assertEqual(self.ended(), 128 + sig,
                                     "the program did not end by the signal, or the script did too")
                    self.assertTrue(self.alive(beside), "the process beside the program was sent the signal too")
                    self.assert_modes_as_before(modes)
                    self.assertEqual(self.read("f.encrypted"), b"kept")

    def test_a_signal_during_an_operation_leaves_the_terminal_as_it_is(self):
        """Outside a line read the modes are not the line editor's: another
        program sharing the terminal may have set its own by then."""
        self.large("big")
        modes, beside, program = self.launch_beside()
        self.encrypt("big", "Enter")
        self.wait_for_temporary()
        tty = self.pane_terminal()
        # (Not the operation's own modes, which echo nothing either.)
        theirs = termios.tcgetattr(tty)
        theirs[3] &= ~(termios.ECHO | termios.ICANON)
        termios.tcsetattr(tty, termios.TCSANOW, theirs)
        os.kill(program, signal.SIGTERM)
        self.assertEqual(self.ended(), 128 + signal.SIGTERM)
        self.assertEqual(termios.tcgetattr(tty)[3] & (termios.ECHO | termios.ICANON), 0,
                         "the program set the terminal's modes")
        self.assertEqual(self.temporaries(), [])

    def test_a_signal_ignored_when_the_program_starts_stays_ignored(self):
        self.write("g", b"y")
        modes, beside, program = self.launch_beside("trap '' TERM HUP;")
        self.encrypt("partly typed")
        time.sleep(0.3)
        for sig in (signal.SIGTERM, signal.SIGHUP):
            os.kill(program, sig)
        time.sleep(0.5)
        self.assertTrue(self.alive(program), "a signal ignored at the start ended the program")
        self.assertTrue(self.alive(beside), "the process beside the program was sent the signal")
        self.keys("C-u")
        self.type("g")
        self.keys("Enter")
        self.wait_for("File 'g' successfully encrypted as 'g.encrypted'")
        self.keys("4", "Enter")
        self.assertEqual(self.ended(), 0)
        self.assert_modes_as_before(modes)

    def preloading(self, *libraries):
        """A wrapper that preloads `libraries` into the program (with the
        sanitizer told that its runtime need not come first)."""
        asan = os.environ.get("ASAN_OPTIONS")
        return ("env", "LD_PRELOAD=" + ":".join(libraries),
                *(["ASAN_OPTIONS=%s:verify_asan_link_order=0" % asan] if asan else []))

    def launch_from_a_shell(self, settings=()):
        """Starts the program from an interactive shell with job control
        (bash) in the pane, with `settings` ("NAME=value") added to its
        environment; returns the program's pid."""
        keep = " ".join("%s='%s'" % (k, os.environ[k]) for k in RUN_SETTINGS if k in os.environ)
        keep += "".join(" '%s'" % s for s in settings)
        self.tmux("send-keys", "-R", "-t", "t")
        self.tmux("clear-history", "-t", "t")
        self.tmux("respawn-pane", "-k", "-t", "t", "-c", self.dir, "env", "-i", "TERM=" + os.environ.get(
            "TERM", "screen"), "PS1=$ ", "bash", "--norc", "--noprofile", "-i")
        self.wait_for("$ ")
        self.type("env -i TERM=\"$TERM\" %s '%s'" % (keep, BIN))
        self.keys("Enter")
        self.wait_for("Enter a number to select an option:")
        program = max(self.children_of_the_pane())
        self.check_libedit(program)
        return program

    def bg_until_stopped(self, program, times, what):
        """Lets the stopped job go on in the background (bg, the `times`th
        time), and waits until it is stopped again; fails with `what` if it
        is not within a bound."""
        self.type("bg")
        self.keys("Enter")
        self.wait_for("&\n", times=times)  # the shell's line for the job it lets go on
        deadline = time.monotonic() + 30
        while not self.stopped(program):
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def wait_gone(self, pid, what, timeout=60):
        """Waits until `pid` has ended and been reaped: a process ends a
        while after its last words (a sanitizer's checks at exit)."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def test_back_from_a_stop_the_menu_asks_again(self):
        """Ctrl-Z at the menu, then fg: the shell's lines are below the menu
        by then, so the menu is drawn again and an answer goes on from it."""
        program = self.launch_from_a_shell()
        self.keys("C-z")
        self.wait_for("Stopped")
        self.type("fg")
        self.keys("Enter")
        screen = self.wait_for("4) QUIT\nEnter a number to select an option:\n", times=2)
        self.assertTrue(screen.rstrip().endswith("Enter a number to select an option:"),
                        "the menu was not drawn again last")
        self.keys("4", "Enter")
        self.wait_for("thank you and goodbye")
        self.wait_gone(program, "the program is still there after its farewell")

    def test_a_return_from_no_stop_leaves_the_line_as_it_is(self):
        """A SIGCONT that follows no stop (a supervisor's, a stray kill -CONT)
        draws nothing: the prompt is not drawn a second time on its line."""
        prompt = "Enter filename to be ENCRYPTED: "
        self.encrypt("bi")
        self.line_after(prompt, "bi")
        os.kill(self.program_pid(), signal.SIGCONT)
        time.sleep(0.5)  # handled, or the program would draw on top of what follows
        self.type("g")
        self.line_after(prompt, "big")
        self.assertEqual(self.screen().count(prompt), 1, "the prompt was drawn again")

    @unittest.skipUnless(shutil.which("strace"), "needs strace to make the flush slow")
    def test_a_slow_flush_says_that_it_is_saving(self):
        """The last seconds of a large file go to the flush (longer on a
        Mac, whose full flush goes through the drive's cache): a line says
        that it is saving, and goes before the result."""
        self.large("big", 80 << 20)
        env = ("env", "ASAN_OPTIONS=%s:detect_leaks=0" % os.environ.get("ASAN_OPTIONS", ""))
        self.launch(wrapper=(*env, shutil.which("strace"), "-f", "-o", "/dev/null", "-e", "quiet=attach,exit",
                             "-e", "trace=fsync", "-e", "inject=fsync:delay_exit=3000000"))
        self.encrypt("big", "Enter")
        self.wait_for("saving to the disk (Ctrl-C stops it)", timeout=120)
        screen = self.wait_for("File 'big' successfully encrypted as 'big.encrypted'", timeout=120)
        self.assertNotIn("saving to the disk", screen, "the line was not erased")

    def test_a_job_sent_to_the_background_and_killed_ends(self):
        """Ctrl-Z at the menu, bg, kill %1 in an interactive shell: the job
        ends as Terminated. Putting the terminal's modes back is left to the
        foreground; a background process that tried would be stopped for
        it (SIGTTOU) in the middle of ending, and stay Stopped. Before that,
        bg again and again: it stops each time without drawing the menu, on
        a terminal that lets the stopped call fail once it runs on, as a
        Mac's does, where that can be had."""
        program = self.launch_from_a_shell(list(self.preloading(XNU_TTY)[1:]) if XNU_TTY else ())
        log = self.path("pane.log")
        self.tmux("pipe-pane", "-O", "-t", "t", "cat >> '%s'" % log)
        self.keys("C-z")
        self.wait_for("Stopped")
        for times in (1, 2, 3):
            # In the background it waits for the terminal, stopped once more.
            self.bg_until_stopped(program, times, "the program in the background did not stop for input")
        self.tmux("pipe-pane", "-t", "t")  # the log is closed
        deadline = time.monotonic() + 30
        while self.read("pane.log").count(b" &\r\n") < 3:
            self.assertLess(time.monotonic(), deadline, "the pane's log never got the last bg")
            time.sleep(0.05)
        sent = self.read("pane.log")
        self.assertNotIn(b"Enter a number", sent[sent.index(b" &\r\n"):], "the menu was drawn from the background")
        self.type("kill %1")
        self.keys("Enter")
        self.type("sleep 1; jobs; echo listed-$((6 * 7))")
        self.keys("Enter")
        screen = self.wait_for("listed-42\n")
        self.assertNotIn("Stopped (tty output)", screen, "the program stopped in the middle of ending")
        self.assertIn("Terminated", screen)
        self.wait_gone(program, "the program is still there after kill %1")

    def launch_redirected(self, redirection, wrapper=()):
        """Starts the program in the pane with `redirection` (shell syntax)
        applied to it, under `wrapper` if one is given."""
        keep = " ".join("%s='%s'" % (k, os.environ[k]) for k in RUN_SETTINGS if k in os.environ)
        command = " ".join("'%s'" % w for w in wrapper) + ' "$0"'
        script = 'env -i TERM="$TERM" %s %s %s; echo "exit=$?"; exec sleep 100000' % (keep, command, redirection)
        self.tmux("send-keys", "-R", "-t", "t")
        self.tmux("clear-history", "-t", "t")
        self.tmux("respawn-pane", "-k", "-t", "t", "-c", self.dir, "sh", "-c", script, BIN)

    def test_a_person_typing_is_asked_before_a_file_is_replaced_wherever_the_dialogue_goes(self):
        """`fernlock | tee log.txt`, `fernlock > log.txt`: a person types the
        answers, and a file that holds their work is not replaced unasked.
        The question goes to the terminal itself, never into the log, and
        what was typed before it is no answer."""
        self.write("plan.txt", b"plan")
        for redirection in ("| cat", ">out.log"):
            for answer, kept in (("n", True), ("y", False)):
                with self.subTest(redirection=redirection, answer=answer):
                    self.write("plan.txt.encrypted", b"my edits")
                    self.launch_redirected(redirection)
                    time.sleep(0.5)  # reading from the terminal
                    for line in ("2", "key", "plan.txt"):
                        self.type(line)
                        self.keys("Enter")
                    self.wait_for("'plan.txt.encrypted' already exists. Replace it? [y/N] ")
                    self.type(answer)
                    self.keys("Enter")
                    self.type("4")
                    self.keys("Enter")
                    self.assertEqual(self.ended(), 0)
                    if kept:
                        self.assertEqual(self.read("plan.txt.encrypted"), b"my edits")
                        result = "Kept 'plan.txt.encrypted'; nothing was written for 'plan.txt'\n"
                    else:
                        self.assertNotEqual(self.read("plan.txt.encrypted"), b"my edits")
                        result = "File 'plan.txt' successfully encrypted as 'plan.txt.encrypted'\n"
                    if redirection == ">out.log":
                        self.assertEqual(self.read("out.log").decode(),
                                         MENU + ENC_KEY_PROMPT + ENC_PROMPT + result + MENU + FAREWELL)

    def test_the_terminal_extras_follow_one_decision_made_at_the_start(self):
        """Only with standard input and output both a terminal is the run a
        person's; what is drawn on standard error needs it to be one too."""
        self.write("f", b"x")
        self.write("f.encrypted", b"old")
        self.write("key.right", KEY)
        self.write("key.wrong", OTHER_KEY)
        self.large("big", 4 << 20)
        self.run_program("2\nkey.right\nf\n2\nkey.right\nbig\n4\n")  # made with key.right
        self.write("f.encrypted.old", b"old")

        # Standard output kept in a file: the plain dialogue, byte for byte.
        # No question is written where nobody sees it, and a dropped path
        # is taken as typed.
        self.launch_redirected(">out.log")
        time.sleep(0.5)
        for line in ("2", "key.right", "'f.encrypted.old' ", "2", "key.right", "f.encrypted.old", "4"):
            self.type(line)
            self.keys("Enter")
        self.assertEqual(self.ended(), 0)
        self.assertEqual(self.read("out.log").decode(),
                         MENU + ENC_KEY_PROMPT + ENC_PROMPT + "File not found\n" + MENU + ENC_KEY_PROMPT + ENC_PROMPT +
                         "File 'f.encrypted.old' successfully encrypted as 'f.encrypted.old.encrypted'\n" +
                         MENU + FAREWELL)

        # Standard error kept in a file: the dialogue is a person's, the
        # question asked on the terminal, but nothing is drawn into the file.
        # (Under strace where there is one, to see which files it opens; not
        # in a sanitizer build, whose leak check at the end cannot stop the
        # threads of a process that is traced already, and aborts.)
        opened = self.path("..", os.path.basename(self.dir) + ".opened")
        self.addCleanup(lambda: os.path.exists(opened) and os.remove(opened))
        strace = (shutil.which("strace") if sys.platform.startswith("linux") and "ASAN_OPTIONS" not in os.environ
                  else None)
        self.launch_redirected("2>err.log", ("%s -f -qq -o %s -e trace=open,openat" % (strace, opened)).split()
                               if strace else ())
        self.wait_for("Enter a number to select an option:")
        # (The program is strace's child there.)
        self.check_libedit(self.children_of(self.program_pid()).pop() if strace else None)
        self.decrypt("key.wrong", "f.encrypted")
        self.wait_for("could not be decrypted: wrong key, or the file was altered\n1) Generate a new key")
        # Nor does a look for the right key run there, which shows nothing:
        # through so many key files it would seem to hang.
        for i in range(2000):
            self.write("key.%04d" % i, base64.urlsafe_b64encode(os.urandom(32)))
        self.decrypt("key.wrong", "big.encrypted")
        start = time.monotonic()
        self.wait_for("'big.encrypted' could not be decrypted: wrong key, or the file was altered\n" +
                      "1) Generate a new key", timeout=60)
        if strace:
            with open(opened, errors="replace") as f:
                tried = re.findall(r'"(key\.\d{4})"', f.read())
            self.assertEqual(tried[:1], [], "a look for the key ran where nothing it says is seen: it opened %d key "
                             "files" % len(tried))
        self.assertLess(time.monotonic() - start, 5, "a look for the key ran where nothing it says is seen")
        self.encrypt("f", "Enter")
        self.wait_for("Replace it?")
        self.type("n")
        self.keys("Enter")
        self.wait_for("1) Generate a new key", times=4)
        self.keys("4", "Enter")
        self.assertEqual(self.ended(), 0)
        # (LeakSanitizer, in a sanitizer build, lists the suppressions it used there.)
        drawn = re.sub(rb"-+\nSuppressions used:\n.*?\n-+\n\n?", b"", self.read("err.log"), flags=re.S)
        self.assertEqual(drawn, b"", "lines were drawn where nobody sees them")
        self.assertEqual(self.read("f"), b"x")

    def test_ctrl_d_on_an_empty_line_ends_the_run(self):
        self.encrypt("", "C-d")
        self.assertEqual(self.ended(), 0)
        self.assertEqual(self.listing(), ["key"])

    def test_ctrl_d_at_the_menu_says_farewell_on_a_line_of_its_own(self):
        self.keys("C-d")
        self.assertEqual(self.ended(), 0)
        self.assertRegex(self.screen(), r"(?m)^thank you and goodbye - ")

    def test_a_menu_answer_that_is_no_choice_says_what_is_expected(self):
        hint = "Type just the number of a choice, 1 to 4, then Enter"
        for n, answer in enumerate(("2 ", "q", "5"), start=1):
            with self.subTest(answer=answer):
                self.type(answer)
                self.keys("Enter")
                screen = self.wait_for(hint + "\n1) Generate a new key", times=n)
                self.assertNotIn("Enter file path", screen)
        self.keys("Enter")  # an empty line only brings the menu back
        self.wait_for("1) Generate a new key", times=5)
        self.assertEqual(self.screen().count(hint), 3)

    def test_ctrl_c_at_one_prompt_after_another_brings_the_menu_back_each_time(self):
        """The press that gave up one prompt is not the first of two at the
        next: only an operation is ended by a second press."""
        for n in range(1, 3):
            self.keys("2", "Enter")
            self.wait_for(ENC_KEY_PROMPT.strip(), times=n)
            self.keys("C-c")
            self.wait_for("1) Generate a new key", times=n + 1)
        self.keys("4", "Enter")
        self.assertEqual(self.ended(), 0, "a Ctrl-C at the second prompt ended the run")

    def test_ctrl_c_at_a_prompt_brings_the_menu_back_and_at_the_menu_ends_the_run(self):
        self.write("secret", b"s")
        for keys_ in (("3", "Enter", "ke"), ("2", "Enter", "key", "Enter", "sec")):
            with self.subTest(keys_[0]):
                menus = self.screen().count("1) Generate a new key")
                self.keys(*keys_[:-1])
                self.type(keys_[-1])
                time.sleep(1.2)  # a second apart from any earlier Ctrl-C
                self.keys("C-c")
                self.wait_for("1) Generate a new key", times=menus + 1)
        self.assertEqual(self.listing(), ["key", "secret"])
        time.sleep(1.2)
        self.keys("C-c")
        self.assertEqual(self.ended(), 128 + 2)


if __name__ == "__main__":
    unittest.main()
