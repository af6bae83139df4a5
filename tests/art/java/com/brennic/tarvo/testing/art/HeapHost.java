package com.brennic.tarvo.testing.art;

/**
 * Natives of libart_heap_natives.so: what the heap-dump scenarios need beyond Host. Filling
 * arrays in the interpreter would take too long for heaps of hundreds of megabytes.
 */
public final class HeapHost {
    private HeapHost() {}

    /** Fills with bytes of a pattern from {@code seed}, none of them zero. */
    public static native void fillBytes(byte[] array, int seed);

    /** Fills with text-like bytes: words of a small vocabulary, as in much of a real heap. */
    public static native void fillText(byte[] array, int seed);

    /** Fills with ints of a pattern from {@code seed}, none of them zero. */
    public static native void fillInts(int[] array, int seed);

    /** The decimal number {@code text} holds (the core class path has no working parser). */
    public static native int number(String text);
}
