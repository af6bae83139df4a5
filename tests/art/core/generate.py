#!/usr/bin/env python3
"""Writes the host's minimal core class path (Java sources) from ART 11's own tables.

    tests/art/core/generate.py <android-platform-art source folder> [<output folder>]

The runtime starts only on core classes that match its C++ view of them. Everything that view
needs is read from the runtime's sources:
  - runtime/native/*.cc: the native registration tables (class, name, signature; the C++
    function's second parameter tells a static method from an instance one),
  - runtime/well_known_classes.cc: classes, methods and fields looked up at start-up,
  - runtime/intrinsics_list.h: the intrinsic methods and their invoke kinds,
  - runtime/class_root.h: the class roots,
  - runtime/class_linker_test.cc and runtime/mirror/*.h: the mirrored classes' Java field names
    beside the C++ members (whose types give the Java types), and the class sizes (vtable
    lengths, static fields) the runtime computes for the classes it lays out itself,
  - the exception classes the runtime throws by descriptor.
Bodies are defaults (return 0/false/null) except the few the runtime runs at start-up and
tear-down, which are written out in BODIES below. The output is checked in; run this again
only to move to another ART release.
"""
import collections
import os
import re
import sys

ART = sys.argv[1]
OUT = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "java")
RT = os.path.join(ART, "runtime")


def read(*parts):
    with open(os.path.join(RT, *parts), encoding="utf-8", errors="replace") as f:
        return f.read()


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def join_literals(text):
    """C string literal sequences ("a" "b") as one literal."""
    return re.sub(r'"\s*\n?\s*"', "", text)


class Method:
    def __init__(self, name, desc, static, native=False, access="public", varargs=False, final=False):
        self.name, self.desc, self.static, self.native = name, desc, static, native
        self.access, self.varargs, self.final = access, varargs, final


class Klass:
    def __init__(self, name):
        self.name = name              # binary name with slashes
        self.superclass = "java/lang/Object" if name != "java/lang/Object" else None
        self.interface = False
        self.abstract = False
        self.final = False
        self.fields = collections.OrderedDict()    # name -> (type descriptor, static)
        self.methods = collections.OrderedDict()   # (name, params) -> Method


classes = {}


def klass(name):
    if name not in classes:
        classes[name] = Klass(name)
    return classes[name]


def params_of(desc):
    return desc[1:desc.index(")")]


def add_method(cls, m, override=False):
    key = (m.name, params_of(m.desc))
    k = klass(cls)
    if key in k.methods and not override:
        old = k.methods[key]
        old.native = old.native or m.native
        old.varargs = old.varargs or m.varargs
        return
    k.methods[key] = m


def descriptors_in(desc):
    return re.findall(r"L([^;]+);", desc)


# --- Native registration tables --------------------------------------------------------------
NATIVE_RE = re.compile(
    r"\b(FAST_|CRITICAL_)?(OVERLOADED_)?(?:FAST_)?NATIVE_METHOD\(\s*(\w+)\s*,\s*(\w+)\s*,\s*\"([^\"]+)\"\s*(?:,\s*(\w+)\s*)?\)")
native_count = 0
for fname in sorted(os.listdir(os.path.join(RT, "native"))):
    if not fname.endswith(".cc"):
        continue
    text = join_literals(strip_comments(read("native", fname)))
    reg = re.search(r'REGISTER_NATIVE_METHODS\("([^"]+)"\)', text)
    if not reg:
        continue
    java_class = reg.group(1)
    for m in NATIVE_RE.finditer(text):
        kind, overloaded, short, name, sig, suffix = m.groups()
        cname = "%s_%s" % (short, suffix if overloaded else name)
        if kind == "CRITICAL_":
            static = True
        else:
            d = re.search(r"\b%s\s*\(\s*JNIEnv\s*\*\s*\w*(?:\s+ATTRIBUTE_UNUSED)?\s*,\s*(\w+)" % re.escape(cname), text)
            if not d:
                sys.exit("no definition of %s in %s" % (cname, fname))
            static = d.group(1) == "jclass"
        # Private unless something else needs it virtual: the vtables of the classes the
        # runtime lays out itself have exact lengths.
        add_method(java_class, Method(name, sig, static, native=True, access="public" if static else "private"))
        native_count += 1

# --- Well-known classes, methods and fields -----------------------------------------------
wk = join_literals(strip_comments(read("well_known_classes.cc")))
wk_vars = dict(re.findall(r'(\w+)\s*=\s*CacheClass\(env,\s*"([^"]+)"\)', wk))
wk_vars.update(re.findall(r'ScopedLocalRef<jclass>\s+(\w+)\(env,\s*env->FindClass\("([^"]+)"\)\)', wk))
for name in wk_vars.values():
    if not name.startswith("["):
        klass(name)
for holder, static, name, sig in re.findall(
        r'CacheMethod\(env,\s*([\w".$/]+?)(?:\.get\(\))?,\s*(true|false),\s*"([^"]+)",\s*"([^"]+)"\)', wk):
    cls = holder.strip('"') if holder.startswith('"') else wk_vars[holder]
    add_method(cls, Method(name, sig, static == "true"))
for holder, static, name, sig in re.findall(
        r'CacheField\(env,\s*(\w+)(?:\.get\(\))?,\s*(true|false),\s*"([^"]+)",\s*"([^"]+)"\)', wk):
    klass(wk_vars[holder]).fields[name] = (sig, static == "true")
for prim, boxed in re.findall(r"CachePrimitiveBoxingMethod\(env,\s*'(\w)',\s*\"([^\"]+)\"\)", wk):
    add_method(boxed, Method("valueOf", "(%s)L%s;" % (prim, boxed), True))
for init_sig, new_name, new_sig in re.findall(
        r'V\(java_lang_String_init\w*,\s*"([^"]+)",\s*\w+,\s*"(\w+)",\s*"([^"]+)"', wk):
    add_method("java/lang/String", Method("<init>", init_sig, False))
    add_method("java/lang/StringFactory", Method(new_name, new_sig, True))

# --- Intrinsics ------------------------------------------------------------------------------
intrinsic_count = 0
for kind, cls, name, sig in re.findall(
        r'V\(\w+,\s*(k\w+),\s*\w+,\s*\w+,\s*\w+,\s*"L([^;]+);",\s*"([^"]+)",\s*"([^"]+)"\)',
        read("intrinsics_list.h")):
    intrinsic_count += 1
    native = bool(klass(cls).methods.get((name, params_of(sig))) and klass(cls).methods[(name, params_of(sig))].native)
    if kind == "kStatic":
        add_method(cls, Method(name, sig, True, native=native), override=True)
    elif kind == "kDirect":
        add_method(cls, Method(name, sig, False, native=native, access="private"), override=True)
    elif kind == "kVirtual":
        add_method(cls, Method(name, sig, False, native=native), override=True)
    elif kind == "kPolymorphic":
        add_method(cls, Method(name, sig, False, native=True, varargs=True, final=True), override=True)
    else:
        sys.exit("intrinsic kind %s not handled" % kind)

# --- Class roots -----------------------------------------------------------------------------
for desc in re.findall(r'M\(k\w+,\s*"L([^;]+);"', read("class_root.h")):
    klass(desc)

# --- Mirrored layouts --------------------------------------------------------------------------
mirror_headers = {}
for fname in os.listdir(os.path.join(RT, "mirror")):
    if fname.endswith(".h"):
        text = read("mirror", fname)
        for cpp, base in re.findall(r"class MANAGED (?:LOCKABLE )?(\w+)(?: final)?\s*:\s*public (?:mirror::)?(\w+)", text):
            mirror_headers[cpp] = (base, text)
mirror_headers.setdefault("Object", (None, read("mirror", "object.h")))

CPP_TYPES = {"int8_t": "B", "uint8_t": "B", "bool": "Z", "int16_t": "S", "uint16_t": "S",
             "int32_t": "I", "uint32_t": "I", "pid_t": "I", "float": "F", "int64_t": "J",
             "uint64_t": "J", "double": "D"}

test = strip_comments(read("class_linker_test.cc"))
test = re.sub(r"#ifdef[^\n]*\n.*?#endif", "", test, flags=re.S)   # the Brooks read barrier's fields
cpp_to_java = {}
layouts = []
for cpp, body_desc, body in re.findall(
        r"struct \w+Offsets : public CheckOffsets<mirror::(\w+)> \{.*?\(\s*false,\s*\"L([^;]+);\"\)\s*\{(.*?)\n  \}",
        test, flags=re.S):
    cpp_to_java[cpp] = body_desc
    layouts.append((cpp, body_desc, body))
for cpp, java, body in layouts:
    header = mirror_headers[cpp][1]
    base = mirror_headers[cpp][0]
    k = klass(java)
    if base and base in cpp_to_java:
        k.superclass = cpp_to_java[base]
    for member, jname in re.findall(r'OFFSETOF_MEMBER\(mirror::\w+,\s*(\w+)\),\s*"([^"]+)"', body):
        t = re.search(r"^\s*(?:mutable\s+)?([\w:<>]+)\s+%s\s*(?:ATTRIBUTE_UNUSED\s*)?;" % member, header, flags=re.M)
        if not t:
            sys.exit("no member %s in the header of %s" % (member, cpp))
        ctype = t.group(1)
        if ctype.startswith("HeapReference<"):
            target = ctype[len("HeapReference<"):-1].replace("mirror::", "")
            desc = "Ljava/lang/String;" if target == "String" else "L%s;" % cpp_to_java.get(target, "java/lang/Object")
        elif ctype in CPP_TYPES:
            desc = CPP_TYPES[ctype]
        else:
            sys.exit("C++ type %s of %s::%s not mapped" % (ctype, cpp, member))
        if jname not in k.fields:
            k.fields[jname] = (desc, False)
    for accessor, jname in re.findall(r'mirror::\w+::(\w+)\(\)\.Uint32Value\(\),\s*"([^"]+)"', body):
        # Reached through an accessor: the member it names is the field.
        member = re.search(r"%s\(\)\s*\{\s*return OFFSET_OF_OBJECT_MEMBER\(\w+,\s*(\w+)\)" % accessor, header).group(1)
        ctype = re.search(r"^\s*([\w:<>]+)\s+%s\b" % member, header, flags=re.M).group(1)
        k.fields[jname] = ("Z" if ctype in ("uint8_t", "bool") else CPP_TYPES[ctype], False)

# Field types the class linker checks by name at the end of start-up.
for holder, jname, desc in re.findall(
        r'ArtField\* (?:\w+) = (java_lang_ref_\w+)->GetInstanceField\(\d+\);\s*'
        r'CHECK_STREQ\(\w+->GetName\(\), "(\w+)"\);\s*CHECK_STREQ\(\w+->GetTypeDescriptor\(\), "([^"]+)"\);',
        read("class_linker.cc")):
    klass(holder.replace("_", "/")).fields[jname] = (desc, False)

# The classes the runtime lays out itself: their vtable lengths and static fields.
vtable_base = int(re.search(r"kVTableLength = (\d+);", read("mirror", "object.h")).group(1))
SIZED = collections.OrderedDict([
    ("java/lang/Object", "object-inl.h"), ("java/lang/Class", "class.h"),
    ("java/lang/String", "string-inl.h"), ("java/lang/ref/Reference", "reference-inl.h"),
    ("java/lang/DexCache", "dex_cache-inl.h"), ("dalvik/system/ClassExt", "class_ext.cc")])
# Names the runtime reads static fields by (gc/reference_processor.cc: "slowPathEnabled" is
# the second static field of Reference).
STATIC_NAMES = {"java/lang/ref/Reference": ["disableIntrinsic", "slowPathEnabled"]}
vtable_length = {}
for cls, src in SIZED.items():
    text = read("mirror", src)
    fn = text[text.index("ClassSize(PointerSize pointer_size)"):]
    # The first vtable length is the desugared-string one this build uses (USE_D8_DESUGAR).
    m = re.search(r"vtable_entries = (?:Object::)?kVTableLength(?: \+ (\d+))?;", fn)
    vtable_length[cls] = vtable_base + int(m.group(1) or 0)
    counts = re.search(r"ComputeClassSize\((?:true|false), vtable_entries, (\d+), (\d+), (\d+), (\d+), (\d+),", fn)
    names = list(STATIC_NAMES.get(cls, []))
    for n, desc in zip(map(int, counts.groups()), ["Z", "S", "I", "J", "Ljava/lang/Object;"]):
        for i in range(n):
            fname = names.pop(0) if names else "static$%s%d" % (desc[0].lower(), i)
            klass(cls).fields[fname] = (desc, True)
klass("java/lang/ref/Reference").abstract = True
for cls in ("java/lang/Class", "java/lang/String", "java/lang/DexCache", "java/lang/reflect/Proxy",
            "java/lang/StackTraceElement"):
    klass(cls).final = True

# --- Exceptions the runtime throws by descriptor -----------------------------------------------
thrown = set()
for root, _, files in os.walk(RT):
    for fname in files:
        if fname.endswith((".cc", ".h")) and "test" not in fname:
            with open(os.path.join(root, fname), encoding="utf-8", errors="replace") as f:
                thrown.update(re.findall(r'"L((?:java|libcore|dalvik)/[\w/$]+(?:Error|Exception));"', f.read()))
THROWABLE_PARENTS = {
    "java/lang/Exception": "java/lang/Throwable", "java/lang/Error": "java/lang/Throwable",
    "java/lang/RuntimeException": "java/lang/Exception",
    "java/lang/ReflectiveOperationException": "java/lang/Exception",
    "java/lang/ClassNotFoundException": "java/lang/ReflectiveOperationException",
    "java/lang/reflect/InvocationTargetException": "java/lang/ReflectiveOperationException",
    "java/lang/LinkageError": "java/lang/Error", "java/lang/VirtualMachineError": "java/lang/Error",
    "java/lang/OutOfMemoryError": "java/lang/VirtualMachineError",
    "java/lang/StackOverflowError": "java/lang/VirtualMachineError",
    "java/lang/InternalError": "java/lang/VirtualMachineError",
}
for name in sorted(thrown | set(THROWABLE_PARENTS) | {n for n in classes if n.endswith(("Error", "Exception"))}):
    parent = THROWABLE_PARENTS.get(name)
    if parent is None:
        parent = "java/lang/LinkageError" if name.endswith("Error") and name != "java/lang/Error" else (
            "java/lang/Error" if name.endswith("Error") else "java/lang/RuntimeException")
    klass(name).superclass = parent
    for sig in ("()V", "(Ljava/lang/String;)V", "(Ljava/lang/String;Ljava/lang/Throwable;)V", "(Ljava/lang/Throwable;)V"):
        add_method(name, Method("<init>", sig, False))
for sig in ("()V", "(Ljava/lang/String;)V", "(Ljava/lang/String;Ljava/lang/Throwable;)V", "(Ljava/lang/Throwable;)V"):
    add_method("java/lang/Throwable", Method("<init>", sig, False))

# --- What the runtime runs at start-up and tear-down, and what the tests use ------------------
BODIES = {
    # Start-up reads both groups; a thread attached to the runtime joins the main group.
    ("java/lang/ThreadGroup", "<clinit>", "()V"):
        "systemThreadGroup = new ThreadGroup(null, \"system\"); mainThreadGroup = new ThreadGroup(systemThreadGroup, \"main\");",
    ("java/lang/ThreadGroup", "<init>", "(Ljava/lang/ThreadGroup;Ljava/lang/String;)V"):
        "this.parent = p0; this.name = p1;",
    # The runtime fills the peer's fields after this constructor; the lock guards join/sleep.
    ("java/lang/Thread", "<init>", "(Ljava/lang/ThreadGroup;Ljava/lang/String;IZ)V"):
        "this.group = p0; this.name = p1; this.priority = p2; this.daemon = p3; this.lock = new Object();",
    ("java/lang/Thread", "<init>", "()V"):
        "this.lock = new Object(); this.group = ThreadGroup.mainThreadGroup; this.priority = 5;",
    ("java/lang/Thread", "run", "()V"): "if (target != null) target.run();",
    ("java/lang/Thread", "start", "()V"): "started = true; nativeCreate(this, 0L, daemon);",
    ("java/lang/Thread", "sleep", "(J)V"): "Object l = lock(); synchronized (l) { sleep(l, p0, 0); }",
    ("java/lang/Thread", "lock", "()Ljava/lang/Object;"): "return currentThread().lock;",
    ("java/lang/Thread", "join", "()V"):
        "synchronized (lock) { while (nativePeer != 0L) { sleep(lock, 1L, 0); } }",
    ("java/lang/ClassLoader", "getSystemClassLoader", "()Ljava/lang/ClassLoader;"):
        "if (systemLoader == null) systemLoader = new BootClassLoader(); return systemLoader;",
    # No stack trace: exceptions are made before the runtime has registered its natives.
    ("java/lang/Throwable", "<init>", "(Ljava/lang/String;)V"): "detailMessage = p0;",
    ("java/lang/Throwable", "<init>", "(Ljava/lang/String;Ljava/lang/Throwable;)V"):
        "detailMessage = p0; cause = p1;",
    ("java/lang/Throwable", "<init>", "(Ljava/lang/Throwable;)V"): "cause = p0;",
    ("java/lang/Throwable", "getMessage", "()Ljava/lang/String;"): "return detailMessage;",
    ("java/lang/String", "length", "()I"): "return count >>> 1;",
    ("java/lang/System", "load", "(Ljava/lang/String;)V"):
        "String error = Runtime.nativeLoad(p0, null, null); if (error != null) throw new UnsatisfiedLinkError(error);",
}
EXTRA = [  # (class, Method): members BODIES needs beyond the tables
    ("java/lang/ThreadGroup", Method("<init>", "(Ljava/lang/ThreadGroup;Ljava/lang/String;)V", False)),
    ("java/lang/Thread", Method("<init>", "()V", False)),
    ("java/lang/Thread", Method("run", "()V", False)),
    ("java/lang/Thread", Method("start", "()V", False)),
    ("java/lang/Thread", Method("join", "()V", False)),
    ("java/lang/Thread", Method("sleep", "(J)V", True)),
    ("java/lang/Thread", Method("lock", "()Ljava/lang/Object;", True, access="private")),
    ("java/lang/Throwable", Method("getMessage", "()Ljava/lang/String;", False)),
    ("java/lang/System", Method("load", "(Ljava/lang/String;)V", True)),
    ("java/lang/Runnable", Method("run", "()V", False)),
    # Looked up by name in runtime.cc when the system class loader is made.
    ("java/lang/ClassLoader", Method("getSystemClassLoader", "()Ljava/lang/ClassLoader;", True)),
    ("java/lang/Runtime", Method("nativeLoad", "(Ljava/lang/String;Ljava/lang/ClassLoader;Ljava/lang/Class;)Ljava/lang/String;", True, native=True)),
]
for cls, m in EXTRA:
    add_method(cls, m, override=(cls, m.name, m.desc) in BODIES or m.native)
klass("java/lang/Runnable").interface = True
klass("java/lang/Thread").fields.update({"target": ("Ljava/lang/Runnable;", False), "started": ("Z", False),
                                         "contextClassLoader": ("Ljava/lang/ClassLoader;", False)})
klass("java/lang/ClassLoader").fields["systemLoader"] = ("Ljava/lang/ClassLoader;", True)
klass("java/lang/BootClassLoader").superclass = "java/lang/ClassLoader"
klass("java/lang/annotation/Annotation").interface = True
# javac's own needs: every array type implements these two.
for name in ("java/lang/Cloneable", "java/io/Serializable"):
    klass(name).interface = True
for ref in ("Soft", "Weak", "Phantom", "Finalizer"):
    if "java/lang/ref/%sReference" % ref in classes or ref != "Finalizer":
        k = klass("java/lang/ref/%sReference" % ref)
        if k.superclass == "java/lang/Object":
            k.superclass = "java/lang/ref/Reference"
for name in ("java/lang/Integer", "java/lang/Long", "java/lang/Short", "java/lang/Byte", "java/lang/Double",
             "java/lang/Float", "java/lang/Character", "java/lang/Boolean"):
    klass(name).final = True

# Every type a signature or field names exists.
for k in list(classes.values()):
    for m in list(k.methods.values()):
        for d in descriptors_in(m.desc):
            klass(d)
    for desc, _ in list(k.fields.values()):
        for d in descriptors_in(desc):
            klass(d)

# --- Exact vtable lengths ------------------------------------------------------------------------
def virtuals(k):
    return [m for m in k.methods.values()
            if not m.static and m.name != "<init>" and m.access != "private"]


object_virtuals = {(m.name, params_of(m.desc)) for m in virtuals(classes["java/lang/Object"])}
for cls, length in vtable_length.items():
    k = classes[cls]
    if cls == "java/lang/Object":
        own = len(virtuals(k))
        need = length
    else:
        own = len([m for m in virtuals(k) if (m.name, params_of(m.desc)) not in object_virtuals])
        need = length - vtable_length["java/lang/Object"]
    if own > need:
        sys.exit("%s declares %d virtual methods, its vtable has room for %d" % (cls, own, need))
    for i in range(need - own):
        # Named after the class: a name shared with a superclass slot would override it.
        add_method(cls, Method("vtableSlot$%s%d" % (cls.rpartition("/")[2], i), "()V", False))

# --- Writing Java ---------------------------------------------------------------------------------
PRIMS = {"Z": "boolean", "B": "byte", "C": "char", "S": "short", "I": "int", "J": "long", "F": "float",
         "D": "double", "V": "void"}


def java_type(desc):
    dims = 0
    while desc.startswith("["):
        dims, desc = dims + 1, desc[1:]
    base = PRIMS[desc] if desc in PRIMS else desc[1:-1].replace("/", ".")
    return base + "[]" * dims


def split_params(params):
    out, i = [], 0
    while i < len(params):
        j = i
        while params[j] == "[":
            j += 1
        j = params.index(";", j) + 1 if params[j] == "L" else j + 1
        out.append(params[i:j])
        i = j
    return out


def default_return(ret):
    if ret == "V":
        return ""
    if ret in "ZBCSIJFD" and len(ret) == 1:
        return "return %s;" % ("false" if ret == "Z" else "0")
    return "return null;"


def emit(k):
    pkg, _, simple = k.name.rpartition("/")
    lines = ["// Generated by tests/art/core/generate.py from ART 11's tables: do not edit.",
             "package %s;" % pkg.replace("/", "."), ""]
    if k.interface:
        head = "public interface %s" % simple
    else:
        mods = ["public"] + (["abstract"] if k.abstract else []) + (["final"] if k.final else [])
        head = "%s class %s" % (" ".join(mods), simple)
        if k.superclass:
            head += " extends %s" % k.superclass.replace("/", ".")
    lines.append(head + " {")
    for fname, (desc, static) in sorted(k.fields.items()):
        lines.append("    public %s%s %s;" % ("static " if static else "", java_type(desc), fname))
    has_ctor = False
    for m in k.methods.values():
        params = split_params(params_of(m.desc))
        ret = m.desc[m.desc.index(")") + 1:]
        names = ["p%d" % i for i in range(len(params))]
        plist = ", ".join("%s %s" % (java_type(p), n) for p, n in zip(params, names))
        if m.varargs:
            plist = plist.replace("[] p0", "... p0")
        body = BODIES.get((k.name, m.name, m.desc))
        if m.name == "<clinit>":
            lines.append("    static { %s }" % body)
            continue
        if m.name == "<init>":
            has_ctor = True
            sup = ""
            if k.superclass in classes and k.superclass != "java/lang/Object" and \
                    (("<init>", params_of(m.desc)) in classes[k.superclass].methods) and \
                    k.name.endswith(("Error", "Exception")):
                sup = "super(%s); " % ", ".join(names)
            lines.append("    %s %s(%s) { %s%s }" % (m.access, simple, plist, sup, body or ""))
            continue
        mods = [m.access] + (["static"] if m.static else []) + (["final"] if m.final else [])
        if k.interface:
            lines.append("    %s %s(%s);" % (java_type(ret), m.name, plist))
        elif m.native:
            lines.append("    %s native %s %s(%s);" % (" ".join(mods), java_type(ret), m.name, plist))
        else:
            lines.append("    %s %s %s(%s) { %s }" % (" ".join(mods), java_type(ret), m.name, plist,
                                                    body if body is not None else default_return(ret)))
    if not k.interface and not has_ctor:
        lines.append("    public %s() {}" % simple)
    elif not k.interface and ("<init>", "") not in k.methods:
        lines.append("    public %s() {}" % simple)
    lines.append("}")
    return "\n".join(lines) + "\n"


for k in classes.values():
    if "<clinit>" in [m for (m, _) in k.methods] or (k.name, "<clinit>", "()V") in BODIES:
        add_method(k.name, Method("<clinit>", "()V", True))
for k in sorted(classes.values(), key=lambda c: c.name):
    path = os.path.join(OUT, k.name + ".java")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(emit(k))
print("generate.py: %d classes, %d natives, %d intrinsics" % (len(classes), native_count, intrinsic_count))
