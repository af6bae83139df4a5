package com.brennic.tarvo.testing;

/** Loads native libraries from Java code, as the SDK's Java layer does, so that JNI_OnLoad runs. */
public final class NativeLoader {
    private NativeLoader() {}

    public static void load(String path) {
        System.load(path);
    }
}
