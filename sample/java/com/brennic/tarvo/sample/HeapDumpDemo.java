package com.brennic.tarvo.sample;

import com.brennic.tarvo.apm.hprof.dump.ForkJvmHeapDumper;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;

/**
 * Forked heap dump: the app pauses only while the runtime is suspended around fork(); a child
 * process writes the hprof file. Here a stand-in plays the runtime (libart.so in the app's
 * library folder), so the file it writes is small, but the pause is that of forking this
 * JVM with its heap.
 */
public final class HeapDumpDemo {
    private HeapDumpDemo() {}

    public static void main(String[] args) throws IOException {
        String lib = System.getProperty("tarvo.sample.lib");
        Path files = Path.of(System.getProperty("tarvo.sample.files"));

        // The device: API level 35, whose runtime keeps the needed symbols out of its dynamic
        // table. On a device the runtime is loaded before the app; here the stand-in is.
        Files.writeString(files.resolve("build.prop"), "ro.build.version.sdk=35\n");
        System.load(lib + "/libart.so");
        System.load(lib + "/libtarvo-hprof-dump.so");

        byte[][] heap = new byte[64][];
        for (int i = 0; i < heap.length; i++) {
            heap[i] = new byte[4 << 20];
            Arrays.fill(heap[i], (byte) i);
        }
        System.out.println("app heap: " + (heap.length * 4) + " MiB touched");

        System.out.println("nativeInit: " + ForkJvmHeapDumper.nativeInit());

        Path quick = files.resolve("no-wait.hprof");
        long start = System.nanoTime();
        boolean forked = ForkJvmHeapDumper.forkDump(quick.toString(), false);
        double pauseMs = (System.nanoTime() - start) / 1e6;
        System.out.printf("forkDump(wait=false): %b, the app was blocked %.2f ms (suspend, fork, resume)%n",
                forked, pauseMs);

        Path hprof = files.resolve("app.hprof");
        start = System.nanoTime();
        boolean childOk = ForkJvmHeapDumper.forkDump(hprof.toString(), true);
        double totalMs = (System.nanoTime() - start) / 1e6;
        System.out.printf("forkDump(wait=true): child ended normally: %b (%.2f ms including the child's dump)%n",
                childOk, totalMs);

        if (Files.exists(hprof)) {
            byte[] data = Files.readAllBytes(hprof);
            int nul = 0;
            while (nul < data.length && data[nul] != 0) nul++;
            System.out.printf("hprof file: %s, %d bytes, header \"%s\"%n", hprof.getFileName(), data.length,
                    new String(data, 0, nul, StandardCharsets.US_ASCII));
        } else {
            System.out.println("hprof file: not written");
        }
        System.out.println("heap still reachable: " + heap[heap.length - 1][0]);
    }
}
