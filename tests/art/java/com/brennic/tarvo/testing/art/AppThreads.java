package com.brennic.tarvo.testing.art;

/**
 * Idle Java threads as an app has them (workers, pools, timers), each asleep: the shape of a
 * real app's runtime report. The threads are daemons, so they never hold the process open.
 */
final class AppThreads {
    private AppThreads() {}

    /** How many an app has started at least, by the time it can show an ANR. */
    static final int APP_THREADS = 24;

    private static final class Idle extends Thread {
        Idle() {
            super(ThreadGroup.mainThreadGroup, "app-idle", 5, true);
        }

        public void run() {
            for (;;) {
                Thread.sleep(1000000L);
            }
        }
    }

    static void start(int count) {
        for (int i = 0; i < count; i++) {
            new Idle().start();
        }
        Host.report("appThreads", count);
    }
}
