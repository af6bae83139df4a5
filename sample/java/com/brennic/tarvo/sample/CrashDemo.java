package com.brennic.tarvo.sample;

import com.brennic.tarvo.apm.crash.ApmWreckScan;
import com.brennic.tarvo.apm.crash.ndk.JniNativeApi;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Starts native crash capture as an app on API level 29 would, attaches report metadata from
 * a native thread, starts the crash handler through the trampoline the way the crash engine
 * does, and prints what the (stand-in) engine received.
 */
public final class CrashDemo {
    private CrashDemo() {}

    static native boolean reportFromNativeThread();

    public static void main(String[] args) throws Exception {
        Path lib = Path.of(System.getProperty("tarvo.sample.lib"));
        Path files = Path.of(System.getProperty("tarvo.sample.files"));
        Files.writeString(files.resolve("build.prop"), "ro.build.version.sdk=29\n");

        System.load(lib.resolve("libwreckscan.so").toString());
        System.load(lib.resolve("libsample-crash.so").toString());

        String[] init = {"/data/app/com.example.shop/base.apk", lib.toString(), "--database=" + files.resolve("crashpad")};
        boolean installed = JniNativeApi.nativeInit(init, null);
        System.out.println("nativeInit: crash handling installed = " + installed);

        System.out.println("native thread attached report metadata = " + reportFromNativeThread());
        System.out.print(indent("ApmWreckScan now holds", ApmWreckScan.getInstance().describe()));

        int status = runHandlerThroughTrampoline(lib, files);
        System.out.println("crash handler process (trampoline) exit status = " + status);

        String journal = Files.readString(Path.of(System.getenv("STANDIN_ENGINE_JOURNAL")), StandardCharsets.UTF_8);
        System.out.print(indent("the crash engine received", journal));
    }

    /** What the engine does when it starts its handler process from API level 29 on. */
    private static int runHandlerThroughTrampoline(Path lib, Path files) throws IOException, InterruptedException {
        List<String> command = new ArrayList<>();
        String emulator = System.getProperty("tarvo.sample.emulator", "");
        if (!emulator.isEmpty()) {
            command.addAll(Arrays.asList(emulator.split(" ")));
        }
        command.add(lib.resolve("libwreckscan-trampoline.so").toString());
        command.add(lib.resolve("libwreckscan.so").toString());
        command.add("--database=" + files.resolve("crashpad"));
        Process handler = new ProcessBuilder(command).redirectErrorStream(true)
                .redirectOutput(new File(files.toFile(), "handler.log")).start();
        int status = handler.waitFor();
        System.out.print(indent("the handler process logged", Files.readString(files.resolve("handler.log"))));
        return status;
    }

    private static String indent(String title, String text) {
        StringBuilder out = new StringBuilder(title).append(":\n");
        for (String line : text.split("\n")) {
            if (!line.isEmpty()) {
                out.append("    ").append(line).append('\n');
            }
        }
        return out.toString();
    }
}
