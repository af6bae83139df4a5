"""scripts/android-platform: the stub libraries it generates from the platform's symbol maps
(which symbols, bound to which version, function or data, which hash tables), on a small
sysroot of its own for both Android ABIs, and the start files as they end up in a linked
library and executable.

    python3 -m unittest discover -s tests/android-gate -p '*_test.py'
"""
import io
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from elf_library import ELFFile  # noqa: E402

GENERATOR = os.path.join(ROOT, "scripts", "android-platform")
ABIS = {"arm64-v8a": "aarch64-linux-android21", "x86_64": "x86_64-linux-android21"}
HAVE_TOOLS = all(shutil.which(t) for t in ("clang", "ld.lld"))

MAPS = {
    "libc": """\
        LIBC {
          global:
            plain_function;
            later_function; # introduced=26
            a_variable; # var
            arm_only; # arm x86
            versioned_later; # versioned=29
            misspelt; # introduced-arm64=28 introduced-x64_64=28
            vendor_only; # apex llndk
            __cxa_atexit;
            __cxa_finalize;
            __libc_init;
          local:
            *;
        };

        LIBC_N { # introduced-arm64=24 introduced-x86_64=24
          global:
            n_function;
        } LIBC;

        LIBC_O {
          global:
            o_at_first_level;
            o_later; # introduced=26
        } LIBC_N;

        LIBC_PRIVATE {
          global:
            private_function;
        } LIBC_O;
        """,
    "libdl": """\
        LIBC {
          global:
            dlopen;
          local:
            *;
        };
        """,
    "libm": """\
        LIBC {
          global:
            sin;
          local:
            *;
        };
        """,
    "liblog": """\
        LIBLOG {
          global:
            __android_log_print;
            __android_log_is_loggable; # introduced=30
          local:
            *;
        };
        """,
}

# library, symbol -> (ELF type, version) in its stub at API 21, or None: not there.
STUB_CASES = {
    ("libc.so", "plain_function"): ("STT_FUNC", "LIBC"),
    ("libc.so", "later_function"): None,
    ("libc.so", "a_variable"): ("STT_OBJECT", "LIBC"),
    ("libc.so", "arm_only"): None,
    ("libc.so", "versioned_later"): ("STT_FUNC", None),  # unversioned below API 29
    ("libc.so", "misspelt"): None,                        # API 28 on x86_64 too
    ("libc.so", "vendor_only"): None,
    ("libc.so", "n_function"): None,                      # its block is API 24
    ("libc.so", "o_at_first_level"): ("STT_FUNC", "LIBC_O"),
    ("libc.so", "o_later"): None,
    ("libc.so", "private_function"): None,
    ("libdl.so", "dlopen"): ("STT_FUNC", "LIBC"),
    ("libm.so", "sin"): ("STT_FUNC", "LIBC"),
    ("liblog.so", "__android_log_print"): ("STT_FUNC", "LIBLOG"),
    ("liblog.so", "__android_log_is_loggable"): None,
    ("libz.so", "deflate"): ("STT_FUNC", None),
    ("libz.so", "inflateInit2_"): ("STT_FUNC", None),
    ("libz.so", "crc32"): ("STT_FUNC", None),
}


def elf(path):
    with open(path, "rb") as f:
        return ELFFile(io.BytesIO(f.read()))


def dynamic_symbols(path):
    """name -> (type, version) of the defined dynamic symbols."""
    image = elf(path)
    versions, names = {}, {}
    for section in image.iter_sections():
        if section["sh_type"] == "SHT_GNU_verdef":
            for verdef, aux in section.iter_versions():
                names[verdef["vd_ndx"]] = None if verdef["vd_flags"] & 1 else next(aux).name
    versym = next((s for s in image.iter_sections() if s["sh_type"] == "SHT_GNU_versym"), None)
    for index, symbol in enumerate(image.get_section_by_name(".dynsym").iter_symbols()):
        if index == 0 or symbol["st_shndx"] == "SHN_UNDEF":
            continue
        ndx = versym.get_symbol(index)["ndx"] if versym is not None else 1
        versions[symbol.name] = (symbol["st_info"]["type"], names.get(ndx) if isinstance(ndx, int) else None)
    return versions


def dynamic_tags(path):
    section = next(s for s in elf(path).iter_sections() if s["sh_type"] == "SHT_DYNAMIC")
    return {t["d_tag"]: t for t in section.iter_tags()}


@unittest.skipUnless(HAVE_TOOLS, "clang and ld.lld are needed")
class PlatformStubs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="android-platform-test-")
        sysroot = os.path.join(cls.scratch.name, "sysroot")
        for lib, text in MAPS.items():
            os.makedirs(os.path.join(sysroot, lib))
            with open(os.path.join(sysroot, lib, lib + ".map.txt"), "w") as out:
                out.write(textwrap.dedent(text))
        cls.out = {}
        for abi in ABIS:
            out = os.path.join(cls.scratch.name, abi)
            subprocess.run([sys.executable, GENERATOR, "--abi", abi, "--out", out], check=True,
                           env=dict(os.environ, TARVO_ANDROID_SYSROOT=sysroot), capture_output=True)
            cls.out[abi] = os.path.join(out, "lib")

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_each_symbol_is_in_its_stub_as_the_map_says_at_api_21(self):
        for abi in ABIS:
            tables = {lib: dynamic_symbols(os.path.join(self.out[abi], lib))
                      for lib in ("libc.so", "libdl.so", "libm.so", "liblog.so", "libz.so")}
            for (lib, name), expected in STUB_CASES.items():
                with self.subTest(abi=abi, library=lib, symbol=name):
                    self.assertEqual(tables[lib].get(name), expected)

    def test_the_zlib_stub_exports_exactly_the_list(self):
        sys.path.insert(0, os.path.join(ROOT, "scripts"))
        import android_platform
        for abi in ABIS:
            with self.subTest(abi=abi):
                self.assertEqual(set(dynamic_symbols(os.path.join(self.out[abi], "libz.so"))),
                                 set(android_platform.read_zlib()))

    def test_stubs_have_both_hash_tables_and_their_soname(self):
        for abi in ABIS:
            for lib in ("libc.so", "libdl.so", "libm.so", "liblog.so", "libz.so"):
                with self.subTest(abi=abi, library=lib):
                    tags = dynamic_tags(os.path.join(self.out[abi], lib))
                    self.assertIn("DT_HASH", tags)
                    self.assertIn("DT_GNU_HASH", tags)
                    self.assertEqual(tags["DT_SONAME"].soname, lib)

    def link(self, abi, name, source, executable):
        lib = self.out[abi]
        path = os.path.join(self.scratch.name, "%s-%s" % (abi, name))
        with open(path + ".c", "w") as out:
            out.write(source)
        begin, end = ("crtbegin_dynamic.o", "crtend_android.o") if executable else ("crtbegin_so.o", "crtend_so.o")
        subprocess.run(["clang", "--target=" + ABIS[abi], "-fPIC", "-O1", "-nostdlib", "-fuse-ld=lld",
                        "-pie" if executable else "-shared", "-L" + lib, os.path.join(lib, begin), path + ".c",
                        "-lc", os.path.join(lib, end), "-o", path], check=True, capture_output=True)
        return elf(path)

    def test_a_library_gets_its_own_dso_handle_the_unload_destructor_and_the_note(self):
        for abi in ABIS:
            with self.subTest(abi=abi):
                image = self.link(abi, "libuser.so", "int user(void) { return 1; }\n", executable=False)
                symtab = image.get_section_by_name(".symtab")
                handle = symtab.get_symbol_by_name("__dso_handle")[0]
                self.assertEqual(handle["st_info"]["bind"], "STB_LOCAL")  # hidden: not exported
                self.assertNotIn("__dso_handle", [s.name for s in image.get_section_by_name(".dynsym").iter_symbols()])
                # __dso_handle holds its own address; .fini_array holds the unload destructor.
                relative = {r["r_offset"]: r["r_addend"] for r in image.get_section_by_name(".rela.dyn").iter_relocations()}
                self.assertEqual(relative.get(handle["st_value"]), handle["st_value"])
                fini = image.get_section_by_name(".fini_array")
                on_unload = symtab.get_symbol_by_name("__on_dlclose")[0]["st_value"]
                self.assertIn(on_unload, [relative.get(fini["sh_addr"] + i) for i in range(0, fini["sh_size"], 8)])
                imports = [s.name for s in image.get_section_by_name(".dynsym").iter_symbols() if s["st_shndx"] == "SHN_UNDEF"]
                self.assertIn("__cxa_finalize", imports)
                notes = list(image.get_section_by_name(".note.android.ident").iter_notes())
                # Type 1 (pyelftools names it after GNU's note of that number).
                self.assertEqual([(n["n_name"], n["n_type"] in (1, "NT_GNU_ABI_TAG"), n["n_descdata"]) for n in notes],
                                 [("Android", True, (21).to_bytes(4, "little"))])

    def test_an_executable_starts_at_start_with_marked_arrays(self):
        source = ("volatile int ran;\n__attribute__((constructor)) static void early(void) { ran = 1; }\n"
                  "int main(void) { return ran; }\n")
        for abi in ABIS:
            with self.subTest(abi=abi):
                image = self.link(abi, "program", source, executable=True)
                symtab = image.get_section_by_name(".symtab")
                self.assertEqual(image.header["e_entry"], symtab.get_symbol_by_name("_start")[0]["st_value"])
                imports = [s.name for s in image.get_section_by_name(".dynsym").iter_symbols() if s["st_shndx"] == "SHN_UNDEF"]
                self.assertIn("__libc_init", imports)
                for name in (".preinit_array", ".init_array", ".fini_array"):
                    data = image.get_section_by_name(name).data()
                    entries = [int.from_bytes(data[i:i + 8], "little") for i in range(0, len(data), 8)]
                    self.assertEqual(entries[0], 2 ** 64 - 1, name)  # crtbegin_dynamic.o's marker
                    self.assertEqual(entries[-1], 0, name)           # crtend_android.o's end
                self.assertEqual(len(image.get_section_by_name(".init_array").data()), 3 * 8)  # marker, early, end


if __name__ == "__main__":
    unittest.main()
