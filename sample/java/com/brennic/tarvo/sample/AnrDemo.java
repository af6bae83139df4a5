package com.brennic.tarvo.sample;

import com.brennic.tarvo.apm.crash.anr.ApmNativeAnr;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;

/**
 * ANR capture: the platform's SIGQUIT, sent by another process, reaches libwreckscan-anr first;
 * the Java layer hears of it, the runtime still writes its stack-trace report, and that report
 * lands in the app's ANR trace file. The runtime here is a stand-in (this host has no Android
 * runtime) that handles SIGQUIT as the platform's does at API level 30.
 */
public final class AnrDemo {
    private AnrDemo() {}

    static native int startRuntime(String systemDir, String sinkPath, String report);
    static native int reportsWritten();
    static native boolean waitForReports(int count, int timeoutMs);
    static native int lastSignalSender();
    static native long lastWriteResult();

    private static final List<String> EVENTS = new CopyOnWriteArrayList<>();

    public static void main(String[] args) throws IOException, InterruptedException {
        Path lib = Path.of(System.getProperty("tarvo.sample.lib"));
        Path files = Path.of(System.getProperty("tarvo.sample.files"));
        Files.writeString(files.resolve("build.prop"), "ro.build.version.sdk=30\n");
        // Processes are started by fork and exec, which also works for a JVM under qemu-user.
        System.setProperty("jdk.lang.Process.launchMechanism", "FORK");

        Path system = files.resolve("system/lib64");
        Files.createDirectories(system);
        String[][] layout = {
            {"libanrdemo-standin-art.so", "libart.so"},
            {"libanrdemo-standin-cutils.so", "libcutils.so"},
            {"libanrdemo-standin-base.so", "libbase.so"},
            {"libanrdemo-standin-c.so", "libc.so"},
        };
        for (String[] entry : layout) {
            Files.copy(lib.resolve(entry[0]), system.resolve(entry[1]), StandardCopyOption.REPLACE_EXISTING);
        }
        long pid = ProcessHandle.current().pid();
        String report = "\n----- pid " + pid + " at 2026-12-13 20:00:00 -----\n"
                + "Cmd line: com.brennic.tarvo.sample\n\nDALVIK THREADS (2):\n"
                + "\"main\" prio=5 tid=1 Blocked\n  at com.brennic.tarvo.sample.AnrDemo.onClick(AnrDemo.java:42)\n\n"
                + "\"Signal Catcher\" daemon prio=5 tid=2 Runnable\n\n----- end " + pid + " -----\n";

        System.load(lib.resolve("libanrdemo.so").toString());
        Path sink = files.resolve("runtime_sink.txt");
        int catcher = startRuntime(system.toString(), sink.toString(), report);
        if (catcher < 0) {
            fail("the stand-in runtime did not start");
        }
        System.out.println("process " + pid + ", runtime's \"Signal Catcher\" thread " + catcher
                + ", runtime libraries in " + system);

        ApmNativeAnr.setListener(new ApmNativeAnr.Listener() {
            @Override
            public void onAnrSignal() {
                EVENTS.add("onANRSignal() on thread \"" + Thread.currentThread().getName() + "\"");
            }

            @Override
            public void onAnrTraceDumped() {
                EVENTS.add("onAnrTraceDumped() on thread \"" + Thread.currentThread().getName() + "\"");
            }
        });
        System.load(lib.resolve("libwreckscan-anr.so").toString());
        Path trace = files.resolve("anr_trace.txt");
        new ApmNativeAnr().initSignal(trace.toString(), "");
        System.out.println("initSignal(\"" + trace + "\", \"\") on thread \"" + Thread.currentThread().getName() + "\"");

        boolean captured = false;
        for (int attempt = 0; attempt < 5 && !captured; attempt++) {
            int expected = reportsWritten() + 1;
            System.out.println("kill -QUIT " + pid + " from another process");
            new ProcessBuilder("kill", "-QUIT", Long.toString(pid)).inheritIO().start().waitFor();
            if (!waitForReports(expected, 60000)) {
                fail("the runtime wrote no report");
            }
            captured = lastSignalSender() == pid;
            if (!captured) {
                System.out.println("(the kernel handed that SIGQUIT straight to the Signal Catcher, which wrote"
                        + " its report uncaptured, as it may on a device; sending again)");
            }
        }
        EVENTS.forEach(event -> System.out.println("Java callback: " + event));
        System.out.println("the runtime's own write returned " + lastWriteResult() + " of "
                + report.getBytes(StandardCharsets.UTF_8).length + " bytes");
        String captureText = Files.exists(trace) ? Files.readString(trace) : "";
        System.out.println("captured ANR trace file " + trace + " (" + captureText.length() + " bytes):");
        captureText.lines().forEach(line -> System.out.println("  | " + line));
        boolean ok = captured && captureText.equals(report) && EVENTS.size() == 2
                && EVENTS.get(0).startsWith("onANRSignal") && EVENTS.get(1).contains("Signal Catcher");
        if (!ok) {
            fail("the trace was not captured as expected");
        }
        System.out.println("ANR demo OK");
    }

    private static void fail(String why) {
        System.out.println("ANR demo FAILED: " + why);
        System.exit(1);
    }
}
