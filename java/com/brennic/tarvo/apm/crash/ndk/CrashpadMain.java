package com.brennic.tarvo.apm.crash.ndk;

/**
 * Java entry of the crash handler process up to API level 28. The crash engine starts it with
 * the program name, the directory holding libwreckscan-common.so and the handler's arguments.
 */
public final class CrashpadMain {
    private CrashpadMain() {}

    public static native void crashpadMain(String[] args);

    public static void main(String[] args) {
        System.loadLibrary("wreckscan-handler");
        crashpadMain(args);
    }
}
