"""cmake/TarvoLzma.cmake, liblzma's decoder compiled from xz-utils' source: where the source may
come from (local tarball, folder, URL with its SHA-256) and what is refused; and the decoder it
builds, here for the host, against streams the xz program writes with every check and filter
chain a full liblzma decodes, and against damaged ones.

    python3 -m unittest discover -s tests/android-gate -p '*_test.py'

The source is Debian's xz-utils source package, fetched once by scripts/xz-source into
<build root>/android-gate/xz (the folder the Android gate uses too).
"""
import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROJECT = os.path.join(ROOT, "tests", "android-gate", "lzma")
MODULE = os.path.join(ROOT, "cmake", "TarvoLzma.cmake")
BUILD_ROOT = os.environ.get("TARVO_BUILD_ROOT") or os.path.join(ROOT, "build")


def fetch_tarball():
    result = subprocess.run([os.path.join(ROOT, "scripts", "xz-source"), os.path.join(BUILD_ROOT, "android-gate", "xz")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    if result.returncode != 0:
        return None, result.stderr
    return result.stdout.strip().splitlines()[-1], ""


TARBALL, FETCH_ERROR = fetch_tarball()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def configure(build, *args):
    result = subprocess.run(["cmake", "-S", PROJECT, "-B", build, "-G", "Ninja"] + list(args),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    # CMake wraps its messages: one line of single spaces reads the same.
    return result.returncode, " ".join(result.stdout.split())


@unittest.skipIf(TARBALL is None, "no xz-utils source: %s" % FETCH_ERROR)
class Sources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="lzma-sources-")
        cls.folder = os.path.join(cls.scratch.name, "unpacked")
        os.makedirs(cls.folder)
        subprocess.run(["tar", "xf", TARBALL, "-C", cls.folder], check=True)
        cls.folder = os.path.join(cls.folder, os.listdir(cls.folder)[0])
        cls.not_xz = os.path.join(cls.scratch.name, "not-xz")
        os.makedirs(os.path.join(cls.not_xz, "src"))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_where_the_source_comes_from(self):
        digest = sha256(TARBALL)
        url = "file://" + TARBALL
        wrong = "0" * 64
        # name -> (cmake options, configures?, what the output must say)
        cases = {
            "local tarball": (["-DTARVO_LZMA_SOURCE=" + TARBALL], True, r"liblzma: xz-utils 5\.4\.1 decoder"),
            "local tarball, its SHA-256": (["-DTARVO_LZMA_SOURCE=" + TARBALL, "-DTARVO_LZMA_SHA256=" + digest], True,
                                           r"liblzma: xz-utils 5\.4\.1 decoder"),
            "local tarball, another SHA-256": (["-DTARVO_LZMA_SOURCE=" + TARBALL, "-DTARVO_LZMA_SHA256=" + wrong], False,
                                               r"has SHA-256 %s, not TARVO_LZMA_SHA256 %s" % (digest, wrong)),
            "folder": (["-DTARVO_LZMA_SOURCE=" + self.folder], True, r"liblzma: xz-utils 5\.4\.1 decoder from " + re.escape(self.folder)),
            "folder without xz-utils": (["-DTARVO_LZMA_SOURCE=" + self.not_xz], False, r"is not an xz-utils source folder"),
            "URL with its SHA-256": (["-DTARVO_LZMA_SOURCE=" + url, "-DTARVO_LZMA_SHA256=" + digest], True,
                                     r"liblzma: downloading file://"),
            "URL without a SHA-256": (["-DTARVO_LZMA_SOURCE=" + url], False, r"set TARVO_LZMA_SHA256 to its tarball's SHA-256"),
            "URL, another SHA-256": (["-DTARVO_LZMA_SOURCE=" + url, "-DTARVO_LZMA_SHA256=" + wrong], False,
                                     r"liblzma: downloading failed: %s: SHA-256 %s, not %s;" % (re.escape(url), digest, wrong)),
            "URL that fails": (["-DTARVO_LZMA_SOURCE=" + url + ".missing", "-DTARVO_LZMA_SHA256=" + digest], False,
                               r"liblzma: downloading failed: %s\.missing: .*; set TARVO_LZMA_SOURCE" % re.escape(url)),
            "nothing there": (["-DTARVO_LZMA_SOURCE=/nonexistent/xz.tar.xz"], False, r"is neither a URL, a tarball nor a folder"),
        }
        for name, (args, ok, message) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="lzma-configure-") as build:
                code, output = configure(build, *args)
                self.assertEqual(code == 0, ok, output)
                self.assertRegex(output, message)

    def test_the_pinned_release_is_the_tarball_debian_ships(self):
        # Debian's orig tarball is upstream's release tarball, byte for byte: its hash is the pin.
        with open(MODULE) as f:
            pinned = re.search(r'set\(TARVO_LZMA_RELEASE_SHA256 "([0-9a-f]{64})"\)', f.read()).group(1)
        self.assertEqual(sha256(TARBALL), pinned)
        self.assertTrue(os.path.basename(TARBALL).startswith("xz-utils_5.4.1.orig."))


# xz options -> stream; each must decode to the original bytes.
STREAMS = {
    "lzma2, crc64": ["--check=crc64"],
    "lzma2, crc32": ["--check=crc32"],
    "lzma2, sha256": ["--check=sha256"],
    "lzma2, no check": ["--check=none"],
    "several blocks": ["--block-size=4096"],
    "x86 branch filter": ["--x86", "--lzma2"],
    "arm64 branch filter": ["--arm64", "--lzma2"],
    "arm branch filter": ["--arm", "--lzma2"],
    "delta filter": ["--delta=dist=4", "--lzma2"],
    "two concatenated streams": None,
}


@unittest.skipIf(TARBALL is None, "no xz-utils source: %s" % FETCH_ERROR)
@unittest.skipUnless(shutil.which("xz"), "no xz program")
class Decoder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = os.path.join(BUILD_ROOT, "android-gate", "lzma-host")
        code, output = configure(cls.build, "-DTARVO_LZMA_SOURCE=" + TARBALL)
        if code != 0:
            raise AssertionError(output)
        result = subprocess.run(["nice", "ninja", "-C", cls.build, "xz_decode"], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, timeout=600)
        if result.returncode != 0:
            raise AssertionError(result.stdout)
        cls.decode = os.path.join(cls.build, "xz_decode")
        # Text and machine code alike, so that the branch and delta filters have work to do.
        with open(cls.decode, "rb") as f:
            program = f.read()[:60000]
        cls.data = program + b"".join(b"line %d of the fixture\n" % i for i in range(3000))

    def xz(self, options, data=None):
        return subprocess.run(["xz", "--format=xz", "--stdout"] + options, input=self.data if data is None else data,
                              stdout=subprocess.PIPE, check=True).stdout

    def run_decoder(self, stream):
        return subprocess.run([self.decode], input=stream, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def test_every_check_and_filter_chain(self):
        for name, options in STREAMS.items():
            with self.subTest(name):
                if options is None:
                    stream, expected = self.xz([]) + self.xz([], b"second"), self.data
                else:
                    stream, expected = self.xz(options), self.data
                result = self.run_decoder(stream)
                self.assertEqual(result.returncode, 0, result.stderr)
                # A single-stream decoder stops at the first stream's end, as the heap dump's does.
                self.assertEqual(result.stdout, expected)

    def test_damaged_streams_are_refused(self):
        def flip(data, at):
            return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]

        def block_check_flipped(check):
            stream = self.xz(["--check=" + check])
            # The block's check lies just before the index, whose size the stream footer gives.
            index_size = (int.from_bytes(stream[-8:-4], "little") + 1) * 4
            return flip(stream, len(stream) - 12 - index_size - 1)

        good = self.xz(["--check=crc64"])
        middle = len(good) // 2
        cases = {
            "payload byte flipped": flip(good, middle),
            "crc32 of the block flipped": block_check_flipped("crc32"),
            "crc64 of the block flipped": block_check_flipped("crc64"),
            "sha256 of the block flipped": block_check_flipped("sha256"),
            "cut short": good[:middle],
            "not xz": b"\x00" * 64,
        }
        for name, stream in cases.items():
            with self.subTest(name):
                result = self.run_decoder(stream)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr, rb"^(init|decode): \d+")


if __name__ == "__main__":
    unittest.main()
