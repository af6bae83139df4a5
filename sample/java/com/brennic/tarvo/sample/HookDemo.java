package com.brennic.tarvo.sample;

import com.quenby.vorlap.NativeHandler;

/** Redirects a call that one of the app's native libraries makes, through the hook engine. */
public final class HookDemo {
    private HookDemo() {}

    static native String greet();
    static native int installHook();
    static native int replacementCalls();
    static native int originalPid();

    public static void main(String[] args) {
        String lib = System.getProperty("tarvo.sample.lib");
        System.load(lib + "/libvorlap-tarvo.so");
        System.load(lib + "/libsample-greeter.so");
        System.load(lib + "/libsample-hook.so");

        long pid = ProcessHandle.current().pid();
        System.out.println("process id: " + pid);
        System.out.println("before hooking, " + greet());

        int registered = installHook();
        // The JVM handles SIGSEGV for itself; the engine's fault guard stays out of its way.
        NativeHandler.enableSigSegvProtection(false);
        int refreshed = NativeHandler.refresh(false);
        System.out.println("vorlap_register: " + registered + ", NativeHandler.refresh: " + refreshed);

        System.out.println("after hooking, " + greet());
        int calls = replacementCalls();
        System.out.println("replacement my_getpid ran " + calls + " time(s)");
        int original = originalPid();
        System.out.println("original getpid still reachable: " + original
                + (original == pid ? " (the real process id)" : " (UNEXPECTED)"));
        if (registered != 0 || refreshed != 0 || calls < 1 || original != pid) {
            System.out.println("hook demo FAILED");
            System.exit(1);
        }
        NativeHandler.clear();
    }
}
