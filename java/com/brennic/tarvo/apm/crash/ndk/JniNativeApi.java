package com.brennic.tarvo.apm.crash.ndk;

/** Starts native crash capture; the native side is registered by libwreckscan.so when it loads. */
public final class JniNativeApi {
    private JniNativeApi() {}

    /**
     * @param args class path, library path and handler argument of the crash handler process
     * @param extra unused, kept for the native signature
     * @return true when the crash engine reports crash handling installed
     */
    public static native boolean nativeInit(String[] args, Object extra);
}
