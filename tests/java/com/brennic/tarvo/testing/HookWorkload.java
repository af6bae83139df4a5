package com.brennic.tarvo.testing;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.Files;
import java.util.Arrays;
import java.util.zip.CRC32;
import java.util.zip.GZIPInputStream;
import java.util.zip.GZIPOutputStream;

/**
 * Work for a JVM whose libraries are hooked: threads that write generated data through gzip
 * into files, read it back, and compare. The result names what was written and its checksum,
 * which {@link #expected} computes from the generated data alone.
 */
public final class HookWorkload {
    private HookWorkload() {}

    /** Deterministic, compressible bytes of one file. */
    static byte[] data(int thread, int round, int size) {
        byte[] bytes = new byte[size];
        long state = 0x9E3779B97F4A7C15L * (thread * 131 + round + 1);
        for (int i = 0; i < size; i++) {
            if (i % 64 == 0) state = state * 6364136223846793005L + 1442695040888963407L;
            bytes[i] = (byte) ('a' + ((state >>> ((i % 8) * 8)) & 15));
        }
        return bytes;
    }

    static String summary(int files, long bytes, long crc) {
        return "files=" + files + " bytes=" + bytes + " crc=" + Long.toHexString(crc);
    }

    /** What {@link #run} must return. */
    public static String expected(int threads, int rounds, int size) {
        long crc = 0;
        for (int t = 0; t < threads; t++) {
            CRC32 sum = new CRC32();
            for (int r = 0; r < rounds; r++) sum.update(data(t, r, size));
            crc ^= sum.getValue();
        }
        return summary(threads * rounds, (long) threads * rounds * size, crc);
    }

    /** Round trips through gzip and the file system on `threads` threads at once. */
    public static String run(String dir, int threads, int rounds, int size) throws Exception {
        long[] crcs = new long[threads];
        Throwable[] errors = new Throwable[threads];
        Thread[] workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            final int index = t;
            workers[t] = new Thread(() -> {
                try {
                    crcs[index] = work(dir, index, rounds, size);
                } catch (Throwable e) {
                    errors[index] = e;
                }
            });
            workers[t].start();
        }
        long crc = 0;
        for (int t = 0; t < threads; t++) {
            workers[t].join();
            if (errors[t] != null) throw new Exception("worker " + t, errors[t]);
            crc ^= crcs[t];
        }
        return summary(threads * rounds, (long) threads * rounds * size, crc);
    }

    static long work(String dir, int thread, int rounds, int size) throws IOException {
        CRC32 sum = new CRC32();
        for (int r = 0; r < rounds; r++) {
            byte[] bytes = data(thread, r, size);
            File file = new File(dir, "w" + thread + "-" + r + ".gz");
            try (OutputStream out = new GZIPOutputStream(new FileOutputStream(file), 512)) {
                for (int at = 0; at < size; at += 4096) out.write(bytes, at, Math.min(4096, size - at));
            }
            byte[] back;
            // Odd rounds read through NIO (its libraries load while the hooks are in place).
            InputStream raw = r % 2 == 0 ? new FileInputStream(file)
                                         : new java.io.ByteArrayInputStream(Files.readAllBytes(file.toPath()));
            try (InputStream in = new GZIPInputStream(raw, 512)) {
                ByteArrayOutputStream collected = new ByteArrayOutputStream(size);
                byte[] buffer = new byte[3000];
                for (int n; (n = in.read(buffer)) > 0;) collected.write(buffer, 0, n);
                back = collected.toByteArray();
            }
            if (!Arrays.equals(bytes, back)) throw new IOException(file + " came back different");
            sum.update(back);
            if (!file.delete()) throw new IOException("cannot delete " + file);
        }
        return sum.getValue();
    }

    /** Loads libraries of the runtime's own lib folder by name (lib<name>.so) with System.load. */
    public static void loadRuntimeLibraries(String[] names) {
        String folder = System.getProperty("java.home") + "/lib/";
        for (String name : names) System.load(folder + "lib" + name + ".so");
    }

    /** One small file written and read back on the calling thread. */
    public static void touch(String dir) throws IOException {
        File file = new File(dir, "touch-" + Thread.currentThread().getId());
        try (OutputStream out = new FileOutputStream(file)) {
            out.write(new byte[] {1, 2, 3});
        }
        try (InputStream in = new FileInputStream(file)) {
            if (in.read(new byte[8]) != 3) throw new IOException("short read");
        }
        if (!file.delete()) throw new IOException("cannot delete " + file);
    }
}
