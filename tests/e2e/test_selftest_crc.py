import re
import unittest

from zubtest import run as zub_run

HASHES = ["md5", "crc64", "crc32", "crc32c", "crc16", "crc7", "sha1", "sha256",
          "sha512", "xxhash", "murmur3", "jhash", "fnv", "sha3-224", "sha3-256",
          "sha3-384", "sha3-512"]
COPIERS = ["memcpy", "memmove", "simple", "hybrid"]
SIZES = [8, 16, 96, 128, 256, 512, 2048, 8192, 131072, 262144, 524288]


def run(*args):
    return zub_run(*args, timeout=500)


def rate_line(name):
    # Names under 7 characters take two tabs so the figures line up.
    sep = "\t\t" if len(name) < 7 else "\t"
    return re.compile(r"^%s:(%s[ \d]{4,}\d\.\d\d|inf) MiB/sec$" % (re.escape(name), sep))


class CrcTest(unittest.TestCase):
    def test_selected_hashes_in_table_order(self):
        # (switch value, hashes expected, in the order printed)
        cases = [
            ("sha256,crc32c", ["crc32c", "sha256"]),
            ("murmur3,bogus", ["murmur3"]),
        ]
        for value, names in cases:
            with self.subTest(value=value):
                rc, out, err = run("--crctest=" + value)
                self.assertEqual(rc, 0, err)
                lines = out.splitlines()
                self.assertEqual(len(lines), len(names), out)
                for line, name in zip(lines, names):
                    self.assertRegex(line, rate_line(name))

    def test_help_and_unknown_list_the_names(self):
        # (switch value, error message expected on stderr)
        cases = [
            ("help", None),
            ("list", None),
            ("bogus", "zub: unknown hash `bogus`. Available:"),
            ("md5x,crc", "zub: unknown hash `md5x,crc`. Available:"),
        ]
        for value, message in cases:
            with self.subTest(value=value):
                rc, out, err = run("--crctest=" + value)
                self.assertEqual(rc, 1)
                self.assertEqual(out.splitlines(), HASHES)
                if message:
                    self.assertIn(message, err)
                else:
                    self.assertNotIn("unknown hash", err)


class MemcpyTest(unittest.TestCase):
    def test_simple_prints_every_size(self):
        rc, out, err = run("--memcpytest=simple")
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertEqual(lines[0], "simple")
        self.assertEqual(len(lines), 1 + len(SIZES), out)
        for line, size in zip(lines[1:], SIZES):
            self.assertRegex(line, r"^\t%d bytes:(\t[ \d]{4,}\d\.\d\d|inf) MiB/sec$" % size)

    def test_unknown_method_lists_the_methods(self):
        for value in ("help", "bogus"):
            with self.subTest(value=value):
                rc, out, _ = run("--memcpytest=" + value)
                self.assertEqual(rc, 1)
                self.assertEqual(out.splitlines(), COPIERS)


if __name__ == "__main__":
    unittest.main()
