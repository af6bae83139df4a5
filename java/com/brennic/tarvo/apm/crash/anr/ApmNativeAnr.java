package com.brennic.tarvo.apm.crash.anr;

/**
 * Java side of ANR capture in libwreckscan-anr.so. {@link #initSignal} starts monitoring on
 * the calling thread; the native library then calls back {@code onANRSignal()} on a thread of
 * its own as soon as the platform signals an ANR, and {@code onAnrTraceDumped()} on the
 * runtime's trace-writing thread once the runtime's report has been copied to the ANR trace
 * file.
 */
public final class ApmNativeAnr {
    /** Receives the two ANR events; called on native threads, so implementations return quickly. */
    public interface Listener {
        void onAnrSignal();

        void onAnrTraceDumped();
    }

    private static volatile Listener sListener;

    public static void setListener(Listener listener) {
        sListener = listener;
    }

    /**
     * Installs the SIGQUIT interception and unblocks SIGQUIT in the calling thread, which should
     * be the app's main thread. An empty ANR trace path still reports ANRs but captures no trace.
     */
    public native void initSignal(String anrTracePath, String printTracePath);

    /** Where the next captured trace goes; an empty path captures none. */
    public native void setAnrTracePath(String anrTracePath);

    private static void onANRSignal() {
        Listener listener = sListener;
        if (listener != null) {
            listener.onAnrSignal();
        }
    }

    private static void onAnrTraceDumped() {
        Listener listener = sListener;
        if (listener != null) {
            listener.onAnrTraceDumped();
        }
    }
}
