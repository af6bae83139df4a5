package com.quenby.vorlap;

/**
 * Java entry to the hook engine libvorlap-tarvo. The library must be loaded first
 * (System.loadLibrary("vorlap-tarvo") or System.load with its path); hook requests are
 * registered through its C interface, and these methods refresh, clear and switch options.
 */
public final class NativeHandler {
    private NativeHandler() {}

    /** Applies the registered requests to the loaded libraries; 0 on success, 1001 if the
     *  engine or its worker cannot start. With async the pass runs on the engine's worker. */
    public static native int refresh(boolean async);

    /** Stops the worker and forgets the default group's requests; written hooks stay. */
    public static native void clear();

    /** true: debug messages and above (when logging is on); false: warnings and errors. */
    public static native void enableDebug(boolean enable);

    /** Guards parsing and slot writing against SIGSEGV; takes effect at the next start-up. */
    public static native void enableSigSegvProtection(boolean enable);
}
