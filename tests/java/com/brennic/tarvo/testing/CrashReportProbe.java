package com.brennic.tarvo.testing;

import com.brennic.tarvo.apm.crash.ApmWreckScan;

/** Reads what the crash report metadata received, for tests driving it from native code. */
public final class CrashReportProbe {
    private CrashReportProbe() {}

    public static String describe() {
        return ApmWreckScan.getInstance().describe();
    }
}
