package com.brennic.tarvo.apm.hprof.dump;

/**
 * Writes an hprof dump of the Java heap from a forked child process, so that the app pauses
 * only for the fork, not for the length of the dump. Backed by libtarvo-hprof-dump.so, whose
 * natives bind by their JNI names.
 */
public final class ForkJvmHeapDumper {
    private ForkJvmHeapDumper() {}

    /**
     * Resolves the runtime functions the dump needs. Returns true once they are resolved;
     * later calls return true at once, and a failed call may be repeated.
     */
    public static native boolean nativeInit();

    /**
     * Suspends the runtime, forks a child that writes the dump to {@code path}, and resumes.
     * With {@code wait}, returns whether the child ended normally (it is ended after 60
     * seconds at the latest); without, returns true as soon as the runtime runs again.
     * Returns false without forking when {@code nativeInit} has not succeeded or {@code path}
     * is null.
     */
    public static native boolean forkDump(String path, boolean wait);

    /**
     * As {@link #forkDump}, but the child writes the dump gzip-compressed to {@code path} (a
     * {@code .hprof.gz}: decompressed, it is the hprof file {@code forkDump} would write).
     * With {@code trim}, the contents of primitive arrays are zeros: every record, class,
     * instance, reference, root and array length (and type) is kept, and so are the values of
     * Strings. Should the runtime write a stream the trimmer cannot follow, the dump is written
     * untrimmed instead, and the log says so. With {@code wait}, returns whether the child wrote
     * a whole file (it leaves no file otherwise; an app that ignores SIGCHLD gets false, as how
     * the child ended cannot be known); without, returns true as soon as the runtime runs again. Returns false without forking when {@code nativeInit} has not succeeded or
     * {@code path} is null.
     */
    public static native boolean forkDumpCompressed(String path, boolean trim, boolean wait);
}
