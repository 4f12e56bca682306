"""Key generation and the key file, through the menu."""

import base64
import os
import re
import stat
import time
import unittest

from harness import FAREWELL, MENU, ProgramTest, limit_file_size

ADVICE = "Rename and BACK UP THIS KEY - as you will need it to ENCRYPT/DECRYPT\n"


def local_dates(tz):
    """The dates a key made now could be named after under `tz`: today's,
    and tomorrow's should the test straddle midnight."""
    old = os.environ.get("TZ")
    os.environ["TZ"] = tz
    time.tzset()
    try:
        return {time.strftime("%Y-%m-%d", time.localtime(time.time() + d)) for d in (0, 5)}
    finally:
        if old is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = old
        time.tzset()


def generated(name):
    return ("Key saved to file: %s\n" % name) + ADVICE + ("Generated new key and saved it to %s\n" % name)


class KeyFiles(ProgramTest):

    def make_keys(self, count, env=None):
        out, rc = self.run_program("1\n" * count + "4\n", env=env)
        self.assertEqual(rc, 0)
        names = re.findall(r"^Key saved to file: (.*)$", out, re.M)
        self.assertEqual(len(names), count, out)
        self.assertEqual(out, MENU + "".join(generated(n) + MENU for n in names) + FAREWELL)
        return names

    def test_key_file_format(self):
        (name,) = self.make_keys(1)
        self.assertRegex(name, r"^key\.\d{4}-\d{2}-\d{2}$")
        data = self.read(name)
        self.assertEqual(len(data), 44)
        self.assertRegex(data, rb"^[A-Za-z0-9_-]{43}=$")
        self.assertEqual(len(base64.urlsafe_b64decode(data)), 32)
        self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o600)

    def test_owner_only_whatever_the_umask(self):
        old = os.umask(0)
        try:
            (name,) = self.make_keys(1)
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(self.path(name)).st_mode), 0o600)

    def test_same_day_keys_never_replace_each_other(self):
        first, = self.make_keys(1)
        original = self.read(first)
        second, third = self.make_keys(2)
        if second.startswith(first):  # unless midnight passed in between
            self.assertEqual((second, third), (first + ".2", first + ".3"))
        self.assertEqual(self.read(first), original)
        keys = {self.read(n) for n in (first, second, third)}
        self.assertEqual(len(keys), 3, "every key is fresh")

    def test_name_follows_the_local_date(self):
        # Fourteen hours ahead of UTC and twelve behind: never the same date.
        for tz in ("FAR-14", "FAR+12"):
            with self.subTest(tz):
                (name,) = self.make_keys(1, env={"TZ": tz})
                self.assertIn(name.split(".")[1], local_dates(tz))
        self.assertEqual(len(self.listing()), 2)

    def test_write_failure_leaves_no_key_and_the_menu_continues(self):
        """The key could not be written at all: no name was tried, so none is
        named, not even today's when it already holds an earlier key."""
        for earlier in (False, True):
            with self.subTest(earlier_key_today=earlier):
                for name in self.listing():
                    os.remove(self.path(name))
                if earlier:
                    (first,) = self.make_keys(1)
                    kept = self.read(first)
                before = self.listing()
                out, rc = self.run_program("1\n4\n", preexec=limit_file_size(0))
                self.assertEqual(rc, 0)
                self.assertEqual(out, MENU + "Cannot save a new key: File too large\n" + MENU + FAREWELL)
                self.assertEqual(self.listing(), before)
                if earlier:
                    self.assertEqual(self.read(first), kept)

    def test_a_name_taken_by_anything_is_skipped(self):
        (name,) = self.make_keys(1)
        os.remove(self.path(name))
        os.symlink("elsewhere", self.path(name))
        os.mkdir(self.path(name + ".2"))
        (made,) = self.make_keys(1)
        if made.startswith(name):
            self.assertEqual(made, name + ".3")
        self.assertFalse(os.path.exists(self.path("elsewhere")))
        self.assertEqual(len(self.read(made)), 44)


if __name__ == "__main__":
    unittest.main()
