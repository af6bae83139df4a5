"""scripts/android-gate against the small project in tests/android-gate/fixture: its sound
libraries pass, and each planted fault (a call to a function newer than API 21, one Android's C
library lacks, an export of a library not linked, liblog not linked, a fault in a used member
of a static library) fails with a message naming the function and what is wrong. Also the
reader of Android's symbol maps, against a small map of its own.

    python3 -m unittest discover -s tests/android-gate -p '*_test.py'

The runs of the gate need the Android sysroot (TARVO_ANDROID_SYSROOT, else
../shared/android-sysroot beside the repository); without it they are skipped.
"""
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import types
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GATE = os.path.join(ROOT, "scripts", "android-gate")
FIXTURE = os.path.join(ROOT, "tests", "android-gate", "fixture")
SYSROOT = os.environ.get("TARVO_ANDROID_SYSROOT") or os.path.join(os.path.dirname(ROOT), "shared", "android-sysroot")
HAVE_SYSROOT = os.path.isfile(os.path.join(SYSROOT, "libc", "include", "android", "api-level.h"))
ABIS = ("arm64-v8a", "x86_64")


def load_gate():
    sys.dont_write_bytecode = True  # no compiled copy of the script beside it
    module = types.ModuleType("android_gate")
    module.__file__ = GATE
    with open(GATE) as source:
        exec(compile(source.read(), GATE, "exec"), module.__dict__)
    return module


def run_gate(build, *cmake_args):
    env = dict(os.environ, TARVO_ANDROID_SYSROOT=os.path.abspath(SYSROOT))
    result = subprocess.run([sys.executable, GATE, "--source", FIXTURE, "--build", build, "--"] + list(cmake_args),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, timeout=600)
    return result.returncode, result.stdout


# Library of the fixture -> None when it must pass, else what its failure line must say.
SYMBOL_CASES = {
    "libbase.so": None,
    "libbase_user.so": None,
    "libstatic_sound_user.so": None,
    "libzlib_user.so": None,
    "libnewer_api_declared.so":
        r"pthread_getname_np \(from newer_api_declared\.cc\.o\): Android's libc has it from API 26 only, "
        r"and the reference is not weak: call it behind __builtin_available\(android 26, \*\)",
    "libmissing_function_declared.so":
        r"pthread_cancel \(from missing_function_declared\.cc\.o\): defined by none of Android's libc, libdl, libm",
    "libexport_not_linked.so":
        r"fixture_base \(from export_not_linked\.cc\.o\): defined by libbase\.so, which libexport_not_linked\.so does not link",
    "liblog_not_linked.so":
        r"__android_log_print \(from log_not_linked\.cc\.o\): liblog's, but liblog_not_linked\.so does not link liblog",
    "libzlib_not_linked.so":
        r"crc32 \(from zlib_not_linked\.cc\.o\): zlib's, but libzlib_not_linked\.so does not link libz",
    "libstatic_fault_user.so":
        r"pthread_cancel \(from libfixture_static\.a\(static_fault\.cc\.o\)\): defined by none of Android's libc",
    "libglibc_library_user.so": r"links -lutil, which Android's platform does not have",
    "libhost_layer_user.so":
        r"links the host platform layer \(platform/host/libfixture_host\.a\), which an Android build leaves out",
}


@unittest.skipUnless(HAVE_SYSROOT, "no Android sysroot at %s" % SYSROOT)
class GateOnFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="android-gate-test-")
        build = cls.scratch.name
        cls.sound = run_gate(os.path.join(build, "sound"), "-DFIXTURE_SYMBOL_FAULTS=OFF")
        cls.symbols = run_gate(os.path.join(build, "symbols"))
        cls.compile = run_gate(os.path.join(build, "compile"), "-DFIXTURE_SYMBOL_FAULTS=OFF", "-DFIXTURE_COMPILE_FAULTS=ON")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_sound_libraries_pass(self):
        code, output = self.sound
        self.assertEqual(code, 0, output)
        # Per ABI: the compile and the four sound libraries.
        self.assertIn("\nandroid-gate: 10 passed, 0 failed\n", output)

    def test_each_symbol_fault_is_reported_on_both_abis(self):
        code, output = self.symbols
        self.assertEqual(code, 1, output)
        for abi in ABIS:
            self.assertRegex(output, r"(?m)^ok   compile %s: " % abi)
            for library, message in SYMBOL_CASES.items():
                with self.subTest(abi=abi, library=library):
                    label = re.escape("symbols %s %s: " % (abi, library))
                    if message is None:
                        self.assertRegex(output, r"(?m)^ok   " + label + "resolved at API 21")
                    else:
                        self.assertRegex(output, r"(?m)^FAIL " + label + message)
        failures = sum(message is not None for message in SYMBOL_CASES.values())
        self.assertIn("\nandroid-gate: %d passed, %d failed\n" % (2 * (1 + len(SYMBOL_CASES) - failures), 2 * failures),
                      output)

    def test_the_sound_library_resolves_the_later_api_as_a_weak_reference(self):
        # base.cc calls pthread_getname_np (API 26) behind __builtin_available: a weak reference.
        self.assertRegex(self.symbols[1], r"(?m)^ok   symbols arm64-v8a libbase\.so: .*libc from API 26, weak: 1")

    def test_calls_the_headers_do_not_declare_fail_the_compile_with_where_android_has_them(self):
        code, output = self.compile
        self.assertEqual(code, 1, output)
        for abi in ABIS:
            with self.subTest(abi=abi):
                self.assertRegex(output, r"(?m)^FAIL compile %s: compile errors above" % abi)
                for library in ("libnewer_api_call.so", "libmissing_function_call.so", "libnewer_api_unguarded.so"):
                    self.assertRegex(output, r"(?m)^FAIL symbols %s %s: not checked: 1 of its objects and static libraries did not compile"
                                     % (abi, re.escape(library)))
                self.assertRegex(output, r"(?m)^FAIL symbols %s libbroken_user\.so: not checked: libnewer_api_call\.so, "
                                         r"which it links, did not compile" % abi)
                self.assertRegex(output, r"(?m)^ok   symbols %s libbase\.so: " % abi)
        self.assertRegex(output, r"newer_api_call\.cc:\d+:\d+: error: use of undeclared identifier 'pthread_getname_np'")
        self.assertRegex(output, r"missing_function_call\.cc:\d+:\d+: error: use of undeclared identifier 'pthread_cancel'")
        self.assertRegex(output, r"hint: pthread_getname_np: Android's libc has it from API 26 only \(the minimum is 21\): "
                                 r"call it behind __builtin_available\(android 26, \*\)")
        self.assertRegex(output, r"hint: pthread_cancel: not in Android's libc, libdl or libm at any API level")
        self.assertRegex(output, r"newer_api_unguarded\.cc:\d+:\d+: error: 'pthread_getname_np' is only available on "
                                 r"Android 26 or newer \[-Werror,-Wunguarded-availability\]")


class WithoutSysroot(unittest.TestCase):
    def test_the_gate_says_it_checked_nothing(self):
        env = dict(os.environ, TARVO_ANDROID_SYSROOT="/nonexistent/android-sysroot")
        result = subprocess.run([sys.executable, GATE, "--source", FIXTURE], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, env=env, timeout=60)
        self.assertEqual(result.returncode, 3, result.stdout)
        self.assertEqual(result.stdout.strip(), "android-gate: skipped: no Android sysroot at /nonexistent/android-sysroot "
                         "(the bionic headers and symbol maps; set TARVO_ANDROID_SYSROOT to use one elsewhere)")


MAP = textwrap.dedent("""\
    LIBC {
      global:
        plain;
        later; # introduced=23
        arm_only; # arm x86
        arm64_too; # arm arm64
        per_arch; # introduced-arm64=28 introduced=24
        variable; # var
        vendor_only; # apex llndk
        codename; # introduced=Tiramisu
        twice; # introduced=30
        misspelt; # introduced=9 introduced-arm64=28 introduced-x64_64=28
      local:
        *;
    };

    LIBC_N { # introduced-arm64=24 introduced-x86_64=26
      global:
        block_level;
        twice; # introduced=22
    } LIBC;

    LIBC_OLD { # arm
      global:
        arm_block;
    } LIBC_N;

    LIBC_PRIVATE {
      global:
        private_one;
    } LIBC_N;

    LIBC_PLATFORM {
      global:
        platform_one;
    } LIBC_N;
    """)


class MapReader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.gate = load_gate()
        cls.scratch = tempfile.TemporaryDirectory(prefix="android-gate-map-")
        cls.path = os.path.join(cls.scratch.name, "libc.map.txt")
        with open(cls.path, "w") as out:
            out.write(MAP)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_levels_per_architecture(self):
        # name -> level on arm64, level on x86_64 (None: not there for apps).
        cases = {
            "plain": (21, 21), "later": (23, 23), "arm_only": (None, None), "arm64_too": (21, None),
            "per_arch": (28, 24), "variable": (21, 21), "vendor_only": (None, None),
            "codename": (10000, 10000), "twice": (22, 22), "block_level": (24, 26),
            # The platform's libc map spells x86_64 "x64_64" once: read as meant.
            "misspelt": (28, 28),
            "arm_block": (None, None), "private_one": (None, None), "platform_one": (None, None), "*": (None, None),
        }
        tables = {arch: self.gate.read_map(self.path, arch) for arch in ("arm64", "x86_64")}
        for name, (arm64, x86_64) in cases.items():
            with self.subTest(name=name):
                self.assertEqual(tables["arm64"].get(name), arm64)
                self.assertEqual(tables["x86_64"].get(name), x86_64)

    @unittest.skipUnless(HAVE_SYSROOT, "no Android sysroot at %s" % SYSROOT)
    def test_the_platform_maps(self):
        libraries = self.gate.android_libraries(SYSROOT, "arm64")
        cases = [("libc", "pthread_getname_np", 26), ("libc", "malloc", 21), ("libdl", "dlopen", 21),
                 ("libdl", "android_dlopen_ext", 21), ("libm", "sin", 21), ("libc", "__aeabi_memcpy", None),
                 ("libc", "pthread_cancel", None), ("libc", "__system_property_add", None)]
        for lib, name, level in cases:
            with self.subTest(name=name):
                self.assertEqual(libraries[lib].get(name), level)
        # The one x86_64 tag the map misspells: API 28 on 64-bit targets, as the header says.
        for arch in ("arm64", "x86_64"):
            with self.subTest(arch=arch):
                self.assertEqual(self.gate.android_libraries(SYSROOT, arch)["libc"].get(
                    "pthread_cond_timedwait_monotonic_np"), 28)


if __name__ == "__main__":
    unittest.main()
