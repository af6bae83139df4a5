package com.brennic.tarvo.testing.art;

import com.brennic.tarvo.apm.crash.anr.ApmNativeAnr;
import com.brennic.tarvo.apm.hprof.dump.ForkJvmHeapDumper;
import com.quenby.vorlap.NativeHandler;

/**
 * What the tests run inside the real runtime, one static method per scenario (started by
 * art_launcher). The core class path has few working library methods: no string operations
 * here, results go out through Host.
 */
public final class Scenarios {
    private Scenarios() {}

    /** Kept reachable so that the heap dumps have instances of a class of the app's own. */
    static final class Marker {
        final int value;
        final String label;

        Marker(int value, String label) {
            this.value = value;
            this.label = label;
        }
    }

    static Object[] sKept;

    // Imports the tests look at after an ANR: the interceptors' places at each API level.
    private static void reportSlots() {
        Host.reportSlot("libart.so", "write");
        Host.reportSlot("libcutils.so", "connect");
        Host.reportSlot("libbase.so", "write");
        Host.reportSlot("liblog.so", "write");
        Host.reportSlot("libart.so", "malloc");
    }

    // The hook engine loaded as an app loads it, and one pass through its Java entry.
    private static void loadHookEngine(String library) {
        System.load(library);
        Host.report("nativeHandlerRefresh", NativeHandler.refresh(false));
    }

    /** With no inits, the ANR library is not even loaded: the baseline of the ANR benchmark. */
    private static int anrRun(String[] a, int inits) {
        // a: host natives, ANR library, ANR trace, print trace, ready file, done file,
        //    [hook engine: count the runtime's calls]
        System.load(a[0]);
        boolean counting = a.length > 6;
        if (counting) {
            loadHookEngine(a[6]);
            Host.report("installCounters", Host.installCounters());
            Host.reportCounters("start");
            Host.startPasses();
        }
        if (inits > 0) {
            System.load(a[1]);
            ApmNativeAnr.setListener(new ApmNativeAnr.Listener() {
                public void onAnrSignal() {
                    Host.event("onAnrSignal");
                }

                public void onAnrTraceDumped() {
                    Host.event("onAnrTraceDumped");
                }
            });
            ApmNativeAnr anr = new ApmNativeAnr();
            for (int i = 0; i < inits; i++) {
                anr.initSignal(a[2], a[3]);
            }
        }
        if (counting) {
            Host.reportCounters("ready");
        }
        Host.report("sigquitBlocked", Host.sigquitBlocked());
        Host.event("ready");
        Host.mark(a[4]);
        boolean done = Host.waitFor(a[5], 600);
        Host.report("handshake", done ? 1 : 0);
        if (counting) {
            Host.stopPasses();
        }
        reportSlots();
        if (counting) {
            Host.reportCounters("end");
        }
        return done ? 0 : 1;
    }

    /** The runtime alone, in the same steps as anr but without the capture. Arguments as anr. */
    public static int anrAlone(String[] a) {
        return anrRun(a, 0);
    }

    /** As anrAlone, with one idle native thread more: what a permanent thread costs the report. */
    public static int anrAloneIdleThread(String[] a) {
        System.load(a[0]);
        Host.report("idleThread", Host.startIdleThread() ? 1 : 0);
        return anrRun(a, 0);
    }

    public static int anr(String[] a) {
        return anrRun(a, 1);
    }

    /** As anrAlone, in a runtime that has the idle Java threads of an app (AppThreads). */
    public static int anrAloneAppThreads(String[] a) {
        System.load(a[0]);
        AppThreads.start(AppThreads.APP_THREADS);
        return anrRun(a, 0);
    }

    /** As anr, in a runtime that has the idle Java threads of an app (AppThreads). */
    public static int anrAppThreads(String[] a) {
        System.load(a[0]);
        AppThreads.start(AppThreads.APP_THREADS);
        return anrRun(a, 1);
    }

    public static int anrTwice(String[] a) {
        return anrRun(a, 2);
    }

    /** a: host natives, hprof library, first dump, second dump, [hook engine: count] */
    public static int heapDump(String[] a) {
        System.load(a[0]);
        boolean counting = a.length > 4;
        if (counting) {
            loadHookEngine(a[4]);
            Host.report("installCounters", Host.installCounters());
            Host.startPasses();
        }
        System.load(a[1]);
        boolean ready = ForkJvmHeapDumper.nativeInit();
        Host.report("nativeInit", ready ? 1 : 0);
        Object[] kept = new Object[32];
        for (int i = 0; i < kept.length; i++) {
            kept[i] = new Marker(i, "tarvo-marker");
        }
        sKept = kept;
        if (counting) {
            Host.reportCounters("before");
        }
        Host.report("forkDump1", ForkJvmHeapDumper.forkDump(a[2], true) ? 1 : 0);
        if (counting) {
            Host.reportCounters("after");
        }
        // The runtime goes on: more objects, more calls, a second dump.
        int sum = 0;
        for (int i = 0; i < kept.length; i++) {
            sum += ((Marker) kept[i]).value;
        }
        Object[] more = new Object[16];
        for (int i = 0; i < more.length; i++) {
            more[i] = new Marker(100 + i, "second");
        }
        sKept = more;
        Host.report("sum", sum);
        Host.report("forkDump2", ForkJvmHeapDumper.forkDump(a[3], true) ? 1 : 0);
        Host.report("afterSecond", ((Marker) more[3]).value);
        if (counting) {
            Host.stopPasses();
            Host.reportCounters("end");
        }
        return 0;
    }

    /**
     * The heap-dump benchmark: a: host natives, hprof library, dump path (not waited for), dump
     * path (waited for), then one argument per round. Reports the pause of each bare fork() and
     * of each forkDump that does not wait, and the time and size of each dump waited for.
     */
    public static int heapDumpBench(String[] a) {
        System.load(a[0]);
        System.load(a[1]);
        Host.report("nativeInit", ForkJvmHeapDumper.nativeInit() ? 1 : 0);
        Object[] kept = new Object[32];
        for (int i = 0; i < kept.length; i++) {
            kept[i] = new Marker(i, "tarvo-marker");
        }
        sKept = kept;
        // One round more than asked for: the first (first use of every path) is not reported.
        int rounds = a.length - 4;
        for (int r = 0; r <= rounds; r++) {
            long t0 = Host.nowNs();
            long child = Host.bareFork();
            long t1 = Host.nowNs();
            Host.reapChild(child);
            long t2 = Host.nowNs();
            boolean forked = ForkJvmHeapDumper.forkDump(a[2], false);
            long t3 = Host.nowNs();
            // The dump waited for is the next one: the child not waited for writes its own file.
            long t4 = Host.nowNs();
            boolean dumped = ForkJvmHeapDumper.forkDump(a[3], true);
            long t5 = Host.nowNs();
            if (r == 0) {
                continue;
            }
            Host.report("bareFork", t1 - t0);
            Host.report("dumpPause", forked ? t3 - t2 : -1);
            Host.report("dumpTotal", dumped ? t5 - t4 : -1);
            Host.report("dumpSize", Host.fileSize(a[3]));
            Host.report("threadStart", Host.threadStartNs());
        }
        return 0;
    }
}
