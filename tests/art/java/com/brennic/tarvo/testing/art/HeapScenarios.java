package com.brennic.tarvo.testing.art;

import com.brennic.tarvo.apm.hprof.dump.ForkJvmHeapDumper;

/**
 * Heap-dump scenarios on a heap the test knows: a chain of nodes with int fields, a String
 * each and a byte[] and an int[] each, dumped as it is, trimmed and compressed.
 */
public final class HeapScenarios {
    private HeapScenarios() {}

    static final class Node {
        final int index;
        final int weight;
        final String label;
        final byte[] bytes;
        final int[] ints;
        Node next;

        Node(int index, String label, byte[] bytes, int[] ints) {
            this.index = index;
            this.weight = index * 3 + 1;
            this.label = label;
            this.bytes = bytes;
            this.ints = ints;
        }
    }

    /** The labels the test looks for; the last is not Latin-1, so the runtime keeps it in chars. */
    static final String[] LABELS = {
        "tarvo-node-alpha", "tarvo-node-beta", "tarvo-node-gamma", "tarvo-node-delta", "Gr\u00fc\u00dfe \u03a9 tarvo"
    };

    static Node sChain;
    static Node sSmall;

    /** The chain, head first; no allocation happens in the scenarios after it is built. */
    private static Node build(int nodes, int bytesPerNode, int intsPerNode, boolean text) {
        Node head = null;
        for (int i = nodes - 1; i >= 0; i--) {
            byte[] bytes = new byte[bytesPerNode];
            if (text) {
                HeapHost.fillText(bytes, i + 1);
            } else {
                HeapHost.fillBytes(bytes, i + 1);
            }
            int[] ints = new int[intsPerNode];
            HeapHost.fillInts(ints, i + 1);
            Node node = new Node(i, LABELS[i % LABELS.length], bytes, ints);
            node.next = head;
            head = node;
        }
        return head;
    }

    private static int weights() {
        int sum = 0;
        for (Node node = sChain; node != null; node = node.next) {
            sum += node.weight;
        }
        return sum;
    }

    /**
     * a: host natives, heap natives, hprof library, dump path, trimmed path, compressed path,
     * nodes, bytes per node, ints per node, a path for a trimmed dump not waited for. The three
     * dumps of one heap, one after another, then the runtime goes on.
     */
    public static int threeDumps(String[] a) {
        System.load(a[0]);
        System.load(a[1]);
        System.load(a[2]);
        boolean ready = ForkJvmHeapDumper.nativeInit();
        sChain = build(HeapHost.number(a[6]), HeapHost.number(a[7]), HeapHost.number(a[8]), false);
        boolean plain = ForkJvmHeapDumper.forkDump(a[3], true);
        boolean trimmed = ForkJvmHeapDumper.forkDumpCompressed(a[4], true, true);
        boolean compressed = ForkJvmHeapDumper.forkDumpCompressed(a[5], false, true);
        Host.report("nativeInit", ready ? 1 : 0);
        Host.report("forkDump", plain ? 1 : 0);
        Host.report("trimmed", trimmed ? 1 : 0);
        Host.report("compressed", compressed ? 1 : 0);
        Host.report("weights", weights());
        // Not waited for: true once the runtime runs again; the file is the child's business.
        Host.report("trimmedNoWait", ForkJvmHeapDumper.forkDumpCompressed(a[9], true, false) ? 1 : 0);
        Host.report("nullPath", ForkJvmHeapDumper.forkDumpCompressed(null, true, true) ? 1 : 0);
        return 0;
    }

    /** a: host natives, hprof library, path: forkDumpCompressed before nativeInit. */
    public static int compressedBeforeInit(String[] a) {
        System.load(a[0]);
        System.load(a[1]);
        Host.report("trimmed", ForkJvmHeapDumper.forkDumpCompressed(a[2], true, true) ? 1 : 0);
        return 0;
    }

    /**
     * The benchmark: a: host natives, heap natives, hprof library, dump path, trimmed path,
     * compressed path, nodes, bytes per node, ints per node, rounds, small nodes (no arrays:
     * the records a leak analysis reads), 1 for text-like byte[] contents (0: random). Each round times
     * the three dumps waited for (the child's time, with the fork's pause) and reports their
     * sizes.
     */
    public static int bench(String[] a) {
        System.load(a[0]);
        System.load(a[1]);
        System.load(a[2]);
        boolean ready = ForkJvmHeapDumper.nativeInit();
        sChain = build(HeapHost.number(a[6]), HeapHost.number(a[7]), HeapHost.number(a[8]), HeapHost.number(a[11]) == 1);
        int rounds = HeapHost.number(a[9]);
        int smalls = HeapHost.number(a[10]);
        Node small = null;
        for (int i = 0; i < smalls; i++) {
            Node node = new Node(i, LABELS[i % LABELS.length], null, null);
            node.next = small;
            small = node;
        }
        sSmall = small;
        Host.report("nativeInit", ready ? 1 : 0);
        for (int r = 0; r < rounds; r++) {
            // The order changes by round, so that no kind always follows the same one.
            for (int k = 0; k < 3; k++) {
                int kind = (k + r) % 3;
                long t0 = Host.nowNs();
                boolean done;
                if (kind == 0) {
                    done = ForkJvmHeapDumper.forkDump(a[3], true);
                } else {
                    done = ForkJvmHeapDumper.forkDumpCompressed(kind == 1 ? a[4] : a[5], kind == 1, true);
                }
                long t1 = Host.nowNs();
                if (kind == 0) {
                    Host.report("plainNs", done ? t1 - t0 : -1);
                    Host.report("plainSize", Host.fileSize(a[3]));
                } else if (kind == 1) {
                    Host.report("trimmedNs", done ? t1 - t0 : -1);
                    Host.report("trimmedSize", Host.fileSize(a[4]));
                } else {
                    Host.report("compressedNs", done ? t1 - t0 : -1);
                    Host.report("compressedSize", Host.fileSize(a[5]));
                }
            }
        }
        Host.report("weights", weights());
        return 0;
    }
}
