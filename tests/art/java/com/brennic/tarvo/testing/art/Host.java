package com.brennic.tarvo.testing.art;

/** Natives of libart_host_natives.so: what the scenarios tell the test, and hand-shakes with it. */
public final class Host {
    private Host() {}

    public static native void print(String line);

    /** "event <name> tid=<thread> ns=<monotonic time>" */
    public static native void event(String name);

    /** "<label>=<value>" */
    public static native void report(String label, long value);

    public static native void mark(String path);

    public static native boolean waitFor(String path, int seconds);

    /** "slot <library> <symbol> -> <file>:<function>": what the library's import slot holds. */
    public static native void reportSlot(String library, String symbol);

    /** Hooks malloc, free and write in libart.so and its neighbours with counting replacements. */
    public static native int installCounters();

    /** "counters <label> malloc=<n> free=<n> write=<n>" */
    public static native void reportCounters(String label);

    public static native int refreshHooks();

    /** Hook-engine passes, one after another on a native thread, until stopPasses. */
    public static native void startPasses();

    /** Stops the passes; "passes=<n>" and "failedPasses=<n>". */
    public static native void stopPasses();

    public static native long nowNs();

    /** 1 when the calling thread blocks SIGQUIT. */
    public static native int sigquitBlocked();

    /** Forks a child that exits at once and returns its id; the parent does not wait. */
    public static native long bareFork();

    public static native void reapChild(long pid);

    /** Nanoseconds pthread_create takes here (the thread is joined after). */
    public static native long threadStartNs();

    /** Starts a native thread that waits for good, never attached to the runtime. */
    public static native boolean startIdleThread();

    public static native long fileSize(String path);
}
