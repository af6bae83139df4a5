package com.brennic.tarvo.apm.crash.anr;

/**
 * Java side of ANR capture in libwreckscan-anr.so. {@link #initSignal} starts monitoring on
 * the calling thread; the native library then usually calls back {@code onANRSignal()} on a
 * thread of its own as soon as the platform signals an ANR, and {@code onAnrTraceDumped()} on
 * the runtime's trace-writing thread once the runtime's report has been copied to the ANR trace
 * file.
 *
 * <p>Not always: in a process where a thread waits for SIGQUIT in {@code sigwait} (the
 * runtime's own signal thread does), the kernel may hand the platform's signal straight to that
 * thread. The runtime then still writes its report, but there is no {@code onANRSignal()} for
 * that ANR. An ANR that comes while an earlier {@code onANRSignal()} still runs is reported by
 * one further call afterwards, together with any others that came meanwhile.
 *
 * <p>The runtime's report is handed on without waiting for {@code onANRSignal()} to return for
 * more than two seconds, and process exit never waits for it.
 */
public final class ApmNativeAnr {
    /**
     * Receives the two ANR events; called on native threads, so implementations return quickly.
     * {@code onAnrSignal()} calls come one at a time, on a thread attached to the VM only for
     * the call.
     */
    public interface Listener {
        void onAnrSignal();

        void onAnrTraceDumped();
    }

    /**
     * Implemented by a {@link Listener} that wants to hear when a captured report could not be
     * written (the ANR trace file's folder is missing or read-only, the disk is full): it then
     * gets {@code onAnrTraceFailed} instead of {@code onAnrTraceDumped()}, on the same thread.
     */
    public interface TraceFailureListener {
        /** {@code reason} names the file and the system's error text. */
        void onAnrTraceFailed(String reason);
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

    private static void onAnrTraceFailed(String reason) {
        Listener listener = sListener;
        if (listener instanceof TraceFailureListener) {
            ((TraceFailureListener) listener).onAnrTraceFailed(reason);
        }
    }
}
