"""scripts/check-aar against the packaged AAR and symbols archive (TARVO_AAR, TARVO_SYMBOLS):
the real ones pass, and each fault an app build, prefab, Android's loader at API 21 or a
symboliser would trip over, planted in a copy, is reported. The planted libraries are linked
here for each Android ABI as the deliverables are (clang, lld, the platform stubs and start
files of TARVO_ANDROID_PLATFORM, default build/android-platform, which scripts/build writes).

    TARVO_AAR=dist/tarvo-native-<v>.aar TARVO_SYMBOLS=dist/symbols-<v>.zip \
        python3 -m unittest discover -s tests/package -p '*_test.py'
"""
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-aar")
AAR = os.environ.get("TARVO_AAR", "")
SYMBOLS = os.environ.get("TARVO_SYMBOLS", "")
PLATFORM = os.environ.get("TARVO_ANDROID_PLATFORM") or os.path.join(
    os.environ.get("TARVO_BUILD_ROOT") or os.path.join(ROOT, "build"), "android-platform")
ABIS = ("arm64-v8a", "x86_64")
TRIPLES = {"arm64-v8a": "aarch64-linux-android21", "x86_64": "x86_64-linux-android21"}


def read_zip(path):
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def write_zip(path, files):
    with zipfile.ZipFile(path, "w") as archive:
        for name, data in files.items():
            archive.writestr(name, data)


def edit_json(name, **fields):
    def edit(aar, symbols, fixtures):
        value = json.loads(aar[name])
        value.update(fields)
        aar[name] = json.dumps(value).encode()
    return edit


def replace(name, source):
    """aar[name] becomes the file `source` picks from (aar, symbols, fixtures)."""
    def edit(aar, symbols, fixtures):
        aar[name] = source(aar, symbols, fixtures)
    return edit


def delete(name, archive="aar"):
    def edit(aar, symbols, fixtures):
        del {"aar": aar, "symbols": symbols}[archive][name]
    return edit


def edit_jar(change):
    def edit(aar, symbols, fixtures):
        with zipfile.ZipFile(io.BytesIO(aar["classes.jar"])) as jar:
            classes = {n: jar.read(n) for n in jar.namelist()}
        change(classes)
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as jar:
            for name, data in classes.items():
                jar.writestr(name, data)
        aar["classes.jar"] = out.getvalue()
    return edit


def drop_class(name):
    return edit_jar(lambda classes: classes.pop(name + ".class"))


def java11_class(name):
    def change(classes):
        data = bytearray(classes[name + ".class"])
        data[6:8] = (55).to_bytes(2, "big")
        classes[name + ".class"] = bytes(data)
    return edit_jar(change)


def mismatched_symbols(aar, symbols, fixtures):
    symbols["x86_64/libwreckscan.so"] = symbols["x86_64/libwreckscan-handler.so"]


VORLAP_ARM = "prefab/modules/vorlap/libs/android.arm64-v8a"
WRECKSCAN_ARM = "prefab/modules/wreckscan/libs/android.arm64-v8a"

# (case, the fault planted, text the report must contain)
FAULTS = [
    ("class the natives bind to is missing", drop_class("com/quenby/vorlap/NativeHandler"),
     "classes.jar: lacks com/quenby/vorlap/NativeHandler, which libvorlap-tarvo.so binds to"),
    ("class looked up by name is missing", drop_class("com/brennic/tarvo/apm/crash/ApmWreckScan"),
     "lacks com/brennic/tarvo/apm/crash/ApmWreckScan, which libwreckscan.so binds to"),
    ("class file too new for d8", java11_class("com/brennic/tarvo/apm/crash/ndk/CrashpadMain"),
     "class file version 55 is newer than Java 8"),
    ("abi.json names another ABI", edit_json(VORLAP_ARM + "/abi.json", abi="x86_64"),
     "abi 'x86_64' in the folder of arm64-v8a"),
    ("abi.json api as text", edit_json(VORLAP_ARM + "/abi.json", api="21"), "api is '21', not int"),
    ("abi.json claims a static library", edit_json(VORLAP_ARM + "/abi.json", static=True),
     "static is True for a shared library"),
    ("abi.json without stl", lambda aar, s, f: aar.__setitem__(
        VORLAP_ARM + "/abi.json", json.dumps({"abi": "arm64-v8a", "api": 21, "ndk": 23, "static": False}).encode()),
     "abi.json: lacks stl"),
    ("prefab schema 1", edit_json("prefab/prefab.json", schema_version=1), "schema_version is 1, not 2"),
    ("prefab version not the archive's", edit_json("prefab/prefab.json", version="9.9.9"),
     "version 9.9.9 differs from the archive's name"),
    ("misspelt module field", edit_json("prefab/modules/vorlap/module.json", libary_name="libvorlap-tarvo"),
     "unknown field libary_name"),
    ("module names the wrong library", edit_json("prefab/modules/wreckscan/module.json",
                                                 android={"library_name": "libwreckscan-anr"}),
     "names library libwreckscan-anr, not libwreckscan"),
    ("module header missing", delete("prefab/modules/wreckscan/include/wreckscan/external_api.h"),
     "prefab/modules/wreckscan/include/wreckscan/external_api.h: missing"),
    ("module library of another machine", replace(WRECKSCAN_ARM + "/libwreckscan.so",
                                                  lambda aar, s, f: aar["jni/x86_64/libwreckscan.so"]),
     "ELF machine 62 (64-bit) is not arm64-v8a's 183 (64-bit)"),
    ("module library not the shipped one", replace(VORLAP_ARM + "/libvorlap-tarvo.so",
                                                   lambda aar, s, f: s["arm64-v8a/libvorlap-tarvo.so"]),
     "differs from jni/arm64-v8a/libvorlap-tarvo.so"),
    ("module lacks an ABI", lambda aar, s, f: [aar.pop(n) for n in list(aar) if n.startswith(VORLAP_ARM)],
     "prefab/modules/vorlap/libs/android.arm64-v8a: ABIs differ from jni/"),
    ("deliverable missing", delete("jni/arm64-v8a/libwreckscan.so"), "jni/arm64-v8a/libwreckscan.so: missing"),
    ("deliverable in an unknown ABI folder", replace("jni/arm64/libwreckscan.so",
                                                     lambda aar, s, f: aar["jni/arm64-v8a/libwreckscan.so"]),
     "jni/arm64/libwreckscan.so: not jni/<abi>/<library> for a known ABI"),
    ("deliverable not stripped", replace("jni/x86_64/libwreckscan.so", lambda aar, s, f: s["x86_64/libwreckscan.so"]),
     "jni/x86_64/libwreckscan.so: not stripped: has .symtab"),
    ("deliverable truncated", replace("jni/x86_64/libwreckscan.so",
                                      lambda aar, s, f: aar["jni/x86_64/libwreckscan.so"][:100]),
     "jni/x86_64/libwreckscan.so: not a readable ELF file"),
    ("standard library and liblzma symbols leak", replace("jni/x86_64/libwreckscan-handler.so",
                                                          lambda aar, s, f: f["leaky"]),
     "exports symbols outside its interface: "),
    ("library for 4 KB pages only", replace("jni/x86_64/libwreckscan-handler.so",
                                            lambda aar, s, f: f["small_pages"]),
     "jni/x86_64/libwreckscan-handler.so: load segment at 0x0 aligned to 4096, not 16384"),
    ("stray top-level file", replace("libs/classes.dex", lambda aar, s, f: b"dex\n"), "not part of an AAR"),
    ("manifest for another minimum API", replace("AndroidManifest.xml", lambda aar, s, f: aar["AndroidManifest.xml"]
                                                 .replace(b'minSdkVersion="21"', b'minSdkVersion="24"')),
     "minSdkVersion is 24, not 21"),
    ("symbols of another build", mismatched_symbols, "does not match jni/x86_64/libwreckscan.so's"),
    ("symbols missing", delete("arm64-v8a/libvorlap-tarvo.so", "symbols"), "arm64-v8a/libvorlap-tarvo.so: missing"),
]

# Fixture libraries, in C without headers: the handler library's interface, and what a case plants.
HANDLER_SOURCE = r"""
extern void* malloc(unsigned long);
extern void free(void*);
#define EXPORT __attribute__((visibility("default")))
EXPORT int JNI_OnLoad(void* vm, void* reserved) { free(malloc(16)); return 0x10006; }
#ifdef IFUNC
/* Chosen at load by a resolver: an IRELATIVE relocation, which the loader at API 21 lacks. */
static int chosen(void) { return 1; }
static void* resolve(void) { return (void*)chosen; }
__attribute__((visibility("hidden"))) int picked(void) __attribute__((ifunc("resolve")));
static int (*volatile pick)(void) = picked;
#define PICKED pick()
#else
#define PICKED 0
#endif
EXPORT int JNI_Init(void) { return PICKED; }
#ifdef LEAKY
/* A liblzma name and a libc++ member, as an unhidden static library would export them. */
EXPORT int lzma_code(void) { return 0; }
EXPORT void vector_push_back(void) __asm__("_ZNSt6__ndk16vectorIiNS_9allocatorIiEEE9push_backEOi");
EXPORT void vector_push_back(void) {}
#endif
#ifdef DESKTOP_LIBCXX
/* A member of std::__1's vector: code compiled against a desktop libc++'s headers. */
__attribute__((visibility("hidden"))) void desktop_push_back(void) __asm__("_ZNSt3__16vectorIiNS_9allocatorIiEEE9push_backEOi");
__attribute__((visibility("hidden"))) void desktop_push_back(void) {}
EXPORT void* keep_desktop(void) { return (void*)desktop_push_back; }
#endif
#ifdef INTERP
/* A program loader's name, as an executable carries it. */
__asm__(".section .interp,\"a\"\n.asciz \"/system/bin/linker64\"\n.text\n");
#endif
#ifdef LATER_API
extern int pthread_getname_np(unsigned long, char*, unsigned long);
EXPORT int later(void) { char name[16]; return pthread_getname_np(0, name, sizeof name); }
#endif
#ifdef NOWHERE
extern int tarvo_defined_nowhere(void);
EXPORT int nowhere(void) { return tarvo_defined_nowhere(); }
#endif
#ifdef TEXT_RELOCATION
extern int some_data;
__asm__(".text\n.balign 8\n.quad some_data\n");
int some_data;
#endif
#ifdef ELF_TLS
__thread int per_thread;
EXPORT int tls(void) { return ++per_thread; }
#endif
"""

PROGRAM_SOURCE = r"""
extern int puts(const char*);
int main(int argc, char** argv) { puts(argv[0]); return argc; }
"""


class AndroidLinker:
    """Links fixtures for one ABI the way the deliverables are linked, against the build's stubs."""

    def __init__(self, folder, abi):
        self.folder, self.abi = folder, abi
        self.lib = os.path.join(PLATFORM, abi, "lib")

    def link(self, name, source, *options, executable=False, defines=(), libraries=("-lc", "-ldl")):
        """(stripped, unstripped) bytes of <name> built from <source>."""
        base = os.path.join(self.folder, "%s-%s" % (self.abi, name))
        with open(base + ".c", "w") as out:
            out.write(source)
        begin, end = ("crtbegin_dynamic.o", "crtend_android.o") if executable else ("crtbegin_so.o", "crtend_so.o")
        kind = ["-pie"] if executable else ["-shared", "-Wl,-soname," + name]
        command = ["clang", "--target=" + TRIPLES[self.abi], "-fPIC", "-O1", "-fno-builtin", "-g", "-nostdlib", "-fuse-ld=lld",
                   "-fvisibility=hidden", "-Wl,--hash-style=both", "-Wl,-z,max-page-size=16384", "-Wl,--build-id=sha1",
                   "-Wl,-z,noexecstack", "-Wl,-z,now", "-L" + self.lib] + kind + \
                  ["-D" + d for d in defines] + \
                  [os.path.join(self.lib, begin), base + ".c"] + list(libraries) + [os.path.join(self.lib, end)] + \
                  list(options) + ["-o", base + ".full"]
        subprocess.run(command, check=True, capture_output=True)
        subprocess.run(["llvm-strip-14", "--strip-all", "-o", base + ".so", base + ".full"], check=True)
        with open(base + ".so", "rb") as stripped, open(base + ".full", "rb") as full:
            return stripped.read(), full.read()

    def stub(self, name, version_script=None, symbols=("malloc",)):
        """A stand-in shared library exporting <symbols>, for cases that need a library of their own."""
        base = os.path.join(self.folder, "%s-stub-%s" % (self.abi, name))
        with open(base + ".s", "w") as out:
            out.write("".join(".globl %s\n.type %s,%%function\n%s:\nret\n" % (n, n, n) for n in symbols))
        command = ["clang", "--target=" + TRIPLES[self.abi], "-nostdlib", "-fuse-ld=lld", "-shared",
                   "-Wl,-soname," + name, base + ".s", "-o", os.path.join(self.folder, self.abi + "-stubs", name)]
        os.makedirs(os.path.join(self.folder, self.abi + "-stubs"), exist_ok=True)
        if version_script:
            with open(base + ".map", "w") as out:
                out.write(version_script)
            command.append("-Wl,--version-script=" + base + ".map")
        subprocess.run(command, check=True, capture_output=True)
        return os.path.join(self.folder, self.abi + "-stubs")


# (case, library the fixture replaces, how it is linked, the problem the report must contain).
# Each plants one fault in a library that is otherwise sound, on each ABI.
HANDLER = "libwreckscan-handler.so"
TRAMPOLINE = "libwreckscan-trampoline.so"
ANDROID_FAULTS = [
    ("a library the platform lacks", HANDLER,
     lambda l: l.link(HANDLER, HANDLER_SOURCE, "-L" + l.stub("libutil.so"), "-lutil", "-Wl,--no-as-needed"),
     "needs libutil.so, which neither the platform at API 21 nor the AAR provides"),
    ("a function of a later API level", HANDLER, lambda l: l.link(HANDLER, HANDLER_SOURCE, defines=["LATER_API"]),
     "imports pthread_getname_np, which libc.so has from API 26 only"),
    ("a function no library defines", HANDLER, lambda l: l.link(HANDLER, HANDLER_SOURCE, defines=["NOWHERE"]),
     "imports tarvo_defined_nowhere, which none of libc.so, libdl.so defines"),
    ("a function of another version", HANDLER,
     lambda l: l.link(HANDLER, HANDLER_SOURCE, libraries=[os.path.join(
         l.stub("libc.so", "LIBC { global: __cxa_atexit; __cxa_finalize; }; LIBC_N { global: malloc; free; };",
                ("malloc", "free", "__cxa_atexit", "__cxa_finalize")), "libc.so")]),
     "imports malloc@LIBC_N, but libc.so defines it as malloc@LIBC"),
    ("GNU hash only", HANDLER, lambda l: l.link(HANDLER, HANDLER_SOURCE, "-Wl,--hash-style=gnu"),
     "has no DT_HASH (a GNU hash table alone needs API 23)"),
    ("text relocations", HANDLER, lambda l: l.link(HANDLER, HANDLER_SOURCE, "-Wl,-z,notext", defines=["TEXT_RELOCATION"]),
     "has text relocations (DT_TEXTREL)"),
    ("ELF TLS", HANDLER, lambda l: l.link(HANDLER, HANDLER_SOURCE, "-fno-emulated-tls", defines=["ELF_TLS"]),
     "has a PT_TLS segment (ELF TLS needs API 29"),
    ("RELR relocations", HANDLER, lambda l: l.link(HANDLER, HANDLER_SOURCE, "-Wl,--pack-dyn-relocs=relr"),
     "has packed relocations (DT_RELR"),
    ("Android packed relocations", HANDLER, lambda l: l.link(HANDLER, HANDLER_SOURCE, "-Wl,--pack-dyn-relocs=android"),
     "has packed relocations (DT_ANDROID_RELA"),
    ("another DT_SONAME", HANDLER, lambda l: l.link(HANDLER, HANDLER_SOURCE, "-Wl,-soname,libother.so"),
     "DT_SONAME is 'libother.so', not libwreckscan-handler.so"),
    ("an executable stack", HANDLER, lambda l: l.link(HANDLER, HANDLER_SOURCE, "-Wl,-z,execstack"),
     "asks for an executable stack"),
    ("a relocation the loader does not apply", HANDLER, lambda l: l.link(HANDLER, HANDLER_SOURCE, defines=["IFUNC"]),
     "has relocations the loader at API 21 does not apply: R_"),
    ("C++ of another ABI namespace", HANDLER, lambda l: l.link(HANDLER, HANDLER_SOURCE, defines=["DESKTOP_LIBCXX"]),
     "built against a C++ library outside std::__ndk1, the NDK's namespace the crash engine shares: "
     "_ZNSt3__16vector"),
    ("a library naming a program loader", HANDLER,
     lambda l: l.link(HANDLER, HANDLER_SOURCE, defines=["INTERP"]),
     "names a program loader (/system/bin/linker64), as an executable does"),
    ("an entry point outside the code", TRAMPOLINE,
     lambda l: l.link(TRAMPOLINE, PROGRAM_SOURCE, "-Wl,-e,0x10", "-Wl,--dynamic-linker=/system/bin/linker64",
                      executable=True),
     "entry point 0x10 lies in no executable segment"),
    ("the 32-bit loader", TRAMPOLINE,
     lambda l: l.link(TRAMPOLINE, PROGRAM_SOURCE, "-Wl,--dynamic-linker=/system/bin/linker", executable=True),
     "names the loader '/system/bin/linker', not /system/bin/linker64"),
    ("a fixed-address executable", TRAMPOLINE,
     lambda l: l.link(TRAMPOLINE, PROGRAM_SOURCE, "-no-pie", "-Wl,--dynamic-linker=/system/bin/linker64", executable=True),
     "is not a position-independent executable"),
    ("entry point not _start", TRAMPOLINE,
     lambda l: l.link(TRAMPOLINE, PROGRAM_SOURCE, "-Wl,-e,main", "-Wl,--dynamic-linker=/system/bin/linker64",
                      executable=True),
     re.compile(r"entry point 0x[0-9a-f]+ is not _start \(0x[0-9a-f]+\)")),
]


def without_section_headers(stripped):
    """The file with its section header table cut off and its header saying so."""
    data = bytearray(stripped)
    shoff = int.from_bytes(data[0x28:0x30], "little")
    data[0x28:0x30] = bytes(8)              # e_shoff
    data[0x3C:0x40] = bytes(4)              # e_shnum, e_shstrndx
    return bytes(data[:shoff])


@unittest.skipUnless(AAR and SYMBOLS, "set TARVO_AAR and TARVO_SYMBOLS to the packaged archives")
class AndroidRulesTest(unittest.TestCase):
    """Each rule of what Android's loader at API 21 accepts, failing on a planted fault, both ABIs."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.aar, cls.symbols = read_zip(AAR), read_zip(SYMBOLS)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def check(self, aar, symbols):
        return run_check(self.folder.name, aar, symbols)

    def plant(self, abi, library, built):
        aar, symbols = dict(self.aar), dict(self.symbols)
        aar["jni/%s/%s" % (abi, library)], symbols["%s/%s" % (abi, library)] = built
        return aar, symbols

    def test_the_sound_fixture_passes(self):
        # The fixtures differ from the sound library only by what each case plants.
        for abi in ABIS:
            with self.subTest(abi=abi):
                status, report = self.check(*self.plant(abi, HANDLER, AndroidLinker(self.folder.name, abi).link(
                    HANDLER, HANDLER_SOURCE)))
                self.assertEqual(status, 0, report)

    def test_each_loader_rule_fails_on_its_fault(self):
        for abi in ABIS:
            linker = AndroidLinker(self.folder.name, abi)
            for case, library, build, expected in ANDROID_FAULTS:
                with self.subTest(abi=abi, case=case):
                    status, report = self.check(*self.plant(abi, library, build(linker)))
                    self.assertEqual(status, 1, report)
                    where = "jni/%s/%s: " % (abi, library)
                    if isinstance(expected, re.Pattern):
                        self.assertRegex(report, re.escape(where) + expected.pattern)
                    else:
                        self.assertIn(where + expected, report)

    def test_section_headers_must_be_kept(self):
        for abi in ABIS:
            with self.subTest(abi=abi):
                stripped, full = AndroidLinker(self.folder.name, abi).link(HANDLER, HANDLER_SOURCE)
                status, report = self.check(*self.plant(abi, HANDLER, (without_section_headers(stripped), full)))
                self.assertEqual(status, 1, report)
                self.assertIn("jni/%s/%s: has no section headers" % (abi, HANDLER), report)

    def test_a_glibc_build_is_refused(self):
        # What the AAR carried before it carried Android builds.
        with tempfile.TemporaryDirectory() as scratch:
            library = os.path.join(scratch, HANDLER)
            subprocess.run(["c++", "-shared", "-fPIC", "-s", "-Wl,--build-id", "-Wl,-z,max-page-size=16384",
                            "-Wl,-soname," + HANDLER, "-o", library, "-x", "c", "-"], input=HANDLER_SOURCE.encode(),
                           check=True)
            with open(library, "rb") as data:
                glibc = data.read()
        aar = dict(self.aar)
        aar["jni/x86_64/" + HANDLER] = glibc
        _, report = self.check(aar, dict(self.symbols))
        self.assertIn("jni/x86_64/%s: needs libc.so.6, which neither" % HANDLER, report)
        self.assertIn("imports malloc@GLIBC_2.2.5, which none of libc.so.6 defines", report)
        self.assertIn("has no DT_HASH", report)

    def test_prefab_stl_agrees_with_what_the_library_needs(self):
        cases = [
            # (stl in abi.json, the module's library needs libc++_shared.so, problem)
            ("c++_shared", False, "stl 'c++_shared', but libvorlap-tarvo.so does not need libc++_shared.so"),
            ("c++_static", True, "stl 'c++_static', but libvorlap-tarvo.so needs libc++_shared.so"),
            ("none", False, "stl 'none', not 'c++_static'"),
        ]
        linker = AndroidLinker(self.folder.name, "arm64-v8a")
        for stl, shared, expected in cases:
            with self.subTest(stl=stl):
                aar, symbols = dict(self.aar), dict(self.symbols)
                name = VORLAP_ARM + "/abi.json"
                value = json.loads(aar[name])
                value["stl"] = stl
                aar[name] = json.dumps(value).encode()
                if shared:
                    built = linker.link("libvorlap-tarvo.so", "int vorlap_x(void) { return 0; }",
                                        "-L" + linker.stub("libc++_shared.so"), "-lc++_shared", "-Wl,--no-as-needed")
                    aar[VORLAP_ARM + "/libvorlap-tarvo.so"] = aar["jni/arm64-v8a/libvorlap-tarvo.so"] = built[0]
                    symbols["arm64-v8a/libvorlap-tarvo.so"] = built[1]
                status, report = self.check(aar, symbols)
                self.assertEqual(status, 1, report)
                self.assertIn(name + ": " + expected, report)


def run_check(folder, aar, symbols):
    aar_path = os.path.join(folder, os.path.basename(AAR))
    symbols_path = os.path.join(folder, "symbols.zip")
    write_zip(aar_path, aar)
    write_zip(symbols_path, symbols)
    run = subprocess.run([sys.executable, CHECK, aar_path, symbols_path], capture_output=True, text=True)
    return run.returncode, run.stdout + run.stderr


def build_fixtures(folder):
    linker = AndroidLinker(folder, "x86_64")
    return {
        # Exports a liblzma name and a libc++ member beside JNI_OnLoad.
        "leaky": linker.link(HANDLER, HANDLER_SOURCE, defines=["LEAKY"])[0],
        # The handler library with load segments for 4 KB pages.
        "small_pages": linker.link(HANDLER, HANDLER_SOURCE, "-Wl,-z,max-page-size=4096", "-Wl,-z,separate-code")[0],
    }


@unittest.skipUnless(AAR and SYMBOLS, "set TARVO_AAR and TARVO_SYMBOLS to the packaged archives")
class CheckAarTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.aar, cls.symbols = read_zip(AAR), read_zip(SYMBOLS)
        cls.fixtures = build_fixtures(cls.folder.name)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def check(self, aar, symbols):
        return run_check(self.folder.name, aar, symbols)

    def test_packaged_archives_pass(self):
        status, report = self.check(dict(self.aar), dict(self.symbols))
        self.assertEqual(status, 0, report)

    def test_each_fault_is_reported(self):
        for case, plant, expected in FAULTS:
            with self.subTest(case):
                aar, symbols = dict(self.aar), dict(self.symbols)
                plant(aar, symbols, self.fixtures)
                status, report = self.check(aar, symbols)
                self.assertEqual(status, 1, report)
                self.assertIn(expected, report)

    def test_leaked_names_are_listed(self):
        aar = dict(self.aar)
        aar["jni/x86_64/libwreckscan-handler.so"] = self.fixtures["leaky"]
        _, report = self.check(aar, dict(self.symbols))
        line = next(l for l in report.splitlines() if "outside its interface" in l)
        self.assertIn("lzma_code", line)
        self.assertIn("_ZNSt6__ndk16vector", line)
        self.assertNotIn("JNI_OnLoad", line)


if __name__ == "__main__":
    unittest.main()
