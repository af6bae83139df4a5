"""scripts/check-aar against the packaged AAR and symbols archive (TARVO_AAR, TARVO_SYMBOLS):
the real ones pass, and each fault an app build, prefab or a symboliser would trip over,
planted in a copy, is reported.

    TARVO_AAR=dist/tarvo-native-<v>.aar TARVO_SYMBOLS=dist/symbols-<v>.zip \
        python3 -m unittest discover -s tests/package -p '*_test.py'
"""
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "check-aar")
AAR = os.environ.get("TARVO_AAR", "")
SYMBOLS = os.environ.get("TARVO_SYMBOLS", "")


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
     "jni/x86_64/libwreckscan.so: range"),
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

LEAKY_SOURCE = """
#include <vector>
extern "C" __attribute__((visibility("default"))) int lzma_code(void) { return 0; }
extern "C" __attribute__((visibility("default"))) int JNI_OnLoad(void) { return 0; }
__attribute__((visibility("default"))) void keep(std::vector<int>& v) { v.push_back(1); }
"""


def build_library(folder, name, source_text, *options):
    """An x86_64 shared library, stripped, with a build ID."""
    source, library = os.path.join(folder, name + ".cc"), os.path.join(folder, name + ".so")
    with open(source, "w") as out:
        out.write(source_text)
    subprocess.run(["c++", "-shared", "-fPIC", "-O1", "-s", "-Wl,--build-id", *options, "-o", library, source],
                   check=True)
    with open(library, "rb") as data:
        return data.read()


def build_fixtures(folder):
    return {
        # Exports a liblzma name and std::vector code beside JNI_OnLoad.
        "leaky": build_library(folder, "leaky", LEAKY_SOURCE, "-Wl,-z,max-page-size=16384"),
        # What the handler library exports, with load segments for 4 KB pages.
        "small_pages": build_library(folder, "small_pages",
                                     'extern "C" __attribute__((visibility("default"))) int JNI_OnLoad() { return 0; }',
                                     "-Wl,-z,max-page-size=4096", "-Wl,-z,separate-code"),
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
        aar_path = os.path.join(self.folder.name, os.path.basename(AAR))
        symbols_path = os.path.join(self.folder.name, "symbols.zip")
        write_zip(aar_path, aar)
        write_zip(symbols_path, symbols)
        run = subprocess.run([sys.executable, CHECK, aar_path, symbols_path], capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr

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
        self.assertIn("_ZNSt6vector", line)
        self.assertNotIn("JNI_OnLoad", line)


if __name__ == "__main__":
    unittest.main()
