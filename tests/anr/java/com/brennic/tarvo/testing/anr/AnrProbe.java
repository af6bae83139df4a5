package com.brennic.tarvo.testing.anr;

import com.brennic.tarvo.apm.crash.anr.ApmNativeAnr;

/** Listens to ApmNativeAnr for the end-to-end tests; the test program implements record(). */
public final class AnrProbe implements ApmNativeAnr.Listener, ApmNativeAnr.TraceFailureListener {
    public static final int SIGNAL = 0;
    public static final int TRACE_DUMPED = 1;
    public static final int SIGNAL_RETURNED = 2;
    /** Recorded with the reason in place of the thread's name. */
    public static final int TRACE_FAILED = 3;

    private static volatile Thread signalThread;
    private static volatile boolean throwing;
    private static volatile int signalMillis;

    private static native void record(int event, String threadName);

    public static void install() {
        ApmNativeAnr.setListener(new AnrProbe());
    }

    /** Makes both callbacks throw after recording, as a faulty app listener does. */
    public static void setThrowing(boolean value) {
        throwing = value;
    }

    /** Makes onAnrSignal() take this long after recording, as a slow app listener does. */
    public static void setSignalMillis(int value) {
        signalMillis = value;
    }

    /** Whether the thread that last delivered onANRSignal is a daemon, which exit does not wait for. */
    public static boolean signalThreadDaemon() {
        Thread thread = signalThread;
        return thread != null && thread.isDaemon();
    }

    /** Whether the calling thread runs Java code as a live thread of the VM. */
    public static boolean currentThreadAlive() {
        return Thread.currentThread().isAlive();
    }

    @Override
    public void onAnrSignal() {
        signalThread = Thread.currentThread();
        record(SIGNAL, Thread.currentThread().getName());
        if (signalMillis > 0) {
            try {
                Thread.sleep(signalMillis);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        record(SIGNAL_RETURNED, Thread.currentThread().getName());
        failIfAsked("onAnrSignal");
    }

    @Override
    public void onAnrTraceDumped() {
        record(TRACE_DUMPED, Thread.currentThread().getName());
        failIfAsked("onAnrTraceDumped");
    }

    @Override
    public void onAnrTraceFailed(String reason) {
        record(TRACE_FAILED, reason);
    }

    private static void failIfAsked(String callback) {
        if (throwing) {
            throw new IllegalStateException("probe listener fails in " + callback);
        }
    }
}
