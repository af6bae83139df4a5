"""What the Android platform offers a library at an API level: the symbols of its C library,
loader, math and log libraries (from the platform's symbol maps, *.map.txt) and of zlib (from
platform/android/zlib.symbols), with the version node each symbol is bound to and whether it is
data. Read by the Android gate, the stub generator (scripts/android-platform) and the AAR check.

A map line `name; # tags` lies in a version block `LIBC_N { # tags`. The tags:
- architecture names (arm, arm64, x86, x86_64, riscv64): only there;
- `introduced=N`, `introduced-<arch>=N`: from API N on (the block's level when the line has none,
  else the first level);
- `versioned=N`: bound to its version node only from API N on, unversioned before;
- `var`: data, not a function;
- apex, llndk, systemapi, platform-only, and blocks named *_PRIVATE or *_PLATFORM: not for apps.
"""
import collections
import os

ARCHES = ("arm", "arm64", "x86", "x86_64", "riscv64")
ABI_ARCH = {"arm64-v8a": "arm64", "x86_64": "x86_64"}
HIDDEN_TAGS = {"apex", "llndk", "systemapi", "platform-only"}
# Misspelt tags in the platform's maps, read as meant (libc's map says introduced-x64_64=28).
TAG_TYPOS = {"introduced-x64_64": "introduced-x86_64"}
FIRST_LEVEL = 1
UNRELEASED = 10000  # a codename instead of a number: a level not yet released

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ZLIB_SYMBOLS = os.path.join(ROOT, "platform", "android", "zlib.symbols")
MAPPED = ("libc", "libdl", "libm", "liblog")
LIBRARIES = MAPPED + ("libz",)

Symbol = collections.namedtuple("Symbol", "name version level versioned var")


def _tags(comment):
    out = []
    for tag in comment.split():
        key, eq, value = tag.partition("=")
        out.append(TAG_TYPOS.get(key, key) + eq + value)
    return out


def _level(tags, arch, prefix):
    """The level a tag `<prefix>-<arch>=N` or `<prefix>=N` gives, the architecture's first."""
    for wanted in (prefix + "-" + arch + "=", prefix + "="):
        for tag in tags:
            if tag.startswith(wanted):
                value = tag[len(wanted):]
                return int(value) if value.isdigit() else UNRELEASED
    return None


def read_map(path, arch):
    """name -> Symbol for every symbol an app may link on <arch>, at its lowest level."""
    if arch not in ARCHES:
        raise ValueError("unknown architecture %s" % arch)
    symbols, block, block_tags = {}, None, []
    with open(path) as text:
        for raw in text:
            line, _, comment = raw.partition("#")
            line, tags = line.strip(), _tags(comment)
            if line.endswith("{"):
                block, block_tags = line[:-1].strip(), tags
                continue
            if line.startswith("}"):
                block = None
                continue
            if block is None or not line.endswith(";") or line.endswith(":"):
                continue
            name = line[:-1].strip()
            if name == "*" or block.endswith("_PRIVATE") or block.endswith("_PLATFORM"):
                continue
            if HIDDEN_TAGS & set(block_tags + tags):
                continue
            if (set(ARCHES) & set(tags) and arch not in tags) or (set(ARCHES) & set(block_tags) and arch not in block_tags):
                continue
            level = _level(tags, arch, "introduced") or _level(block_tags, arch, "introduced") or FIRST_LEVEL
            versioned = _level(tags, arch, "versioned") or _level(block_tags, arch, "versioned") or FIRST_LEVEL
            symbol = Symbol(name, block, level, versioned, "var" in tags)
            if name not in symbols or level < symbols[name].level:
                symbols[name] = symbol
    return symbols


def read_zlib():
    """zlib's functions: one name a line, `#` comments; the platform's libz.so has no versions."""
    names = []
    with open(ZLIB_SYMBOLS) as text:
        for raw in text:
            name = raw.partition("#")[0].strip()
            if name:
                names.append(name)
    return {n: Symbol(n, None, FIRST_LEVEL, FIRST_LEVEL, False) for n in names}


def platform_libraries(sysroot, arch):
    """library name (libc, ...) -> {name -> Symbol} at every level."""
    libraries = {}
    for lib in MAPPED:
        path = os.path.join(sysroot, lib, lib + ".map.txt")
        if not os.path.exists(path):
            raise FileNotFoundError("no symbol map %s in the Android sysroot" % path)
        libraries[lib] = read_map(path, arch)
    libraries["libz"] = read_zlib()
    return libraries


def at_level(symbols, api):
    """The symbols present at <api>, each with the version it is bound to there (None: unversioned)."""
    return {n: s._replace(version=s.version if s.versioned <= api else None)
            for n, s in symbols.items() if s.level <= api}


def default_sysroot():
    return os.environ.get("TARVO_ANDROID_SYSROOT") or os.path.join(os.path.dirname(ROOT), "shared", "android-sysroot")
