package com.brennic.tarvo.testing.anr;

import com.brennic.tarvo.apm.crash.anr.ApmNativeAnr;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * An app that ends with System.exit once ANR capture is set up, for the tests of what exit
 * waits for. Arguments: the ANR library's path, then "idle" (no ANR), "returned" (one ANR whose
 * listener has returned) or "running" (one ANR whose listener never returns). Prints "exiting"
 * just before System.exit(0); other exit codes say what went wrong before.
 */
public final class ExitProbe {
    private ExitProbe() {}

    public static void main(String[] args) throws Exception {
        String mode = args[1];
        CountDownLatch entered = new CountDownLatch(1);
        CountDownLatch returned = new CountDownLatch(1);
        ApmNativeAnr.setListener(new ApmNativeAnr.Listener() {
            @Override
            public void onAnrSignal() {
                entered.countDown();
                if (mode.equals("running")) {
                    CountDownLatch never = new CountDownLatch(1);
                    try {
                        never.await();
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                    }
                }
                returned.countDown();
            }

            @Override
            public void onAnrTraceDumped() {}
        });
        System.load(args[0]);
        new ApmNativeAnr().initSignal("", "");
        if (!mode.equals("idle")) {
            // The platform's SIGQUIT comes from another process. Started by fork and exec, which
            // also works for a JVM under qemu-user.
            System.setProperty("jdk.lang.Process.launchMechanism", "FORK");
            String pid = String.valueOf(ProcessHandle.current().pid());
            if (new ProcessBuilder("kill", "-QUIT", pid).inheritIO().start().waitFor() != 0) {
                System.exit(2);
            }
            if (!entered.await(120, TimeUnit.SECONDS)) {
                System.exit(3);
            }
            if (mode.equals("returned") && !returned.await(120, TimeUnit.SECONDS)) {
                System.exit(4);
            }
        }
        System.out.println("exiting");
        System.out.flush();
        System.exit(0);
    }
}
