package com.brennic.tarvo.apm.crash;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * Crash report metadata: custom keys, log lines and the user id attached to the next crash
 * report. Native code reaches this singleton through libwreckscan.so's external_api_* calls.
 */
public final class ApmWreckScan {
    private static final ApmWreckScan INSTANCE = new ApmWreckScan();

    private final Map<String, String> customKeys = new LinkedHashMap<>();
    private final List<String> logLines = new ArrayList<>();
    private String userId;

    private ApmWreckScan() {}

    public static ApmWreckScan getInstance() {
        return INSTANCE;
    }

    public synchronized void log(String message) {
        logLines.add(message);
    }

    public synchronized void setCustomKey(String key, String value) {
        customKeys.put(key, value);
    }

    public synchronized void setUserId(String id) {
        userId = id;
    }

    public synchronized Map<String, String> getCustomKeys() {
        return new LinkedHashMap<>(customKeys);
    }

    public synchronized List<String> getLogLines() {
        return new ArrayList<>(logLines);
    }

    public synchronized String getUserId() {
        return userId;
    }

    /** One line per entry, for diagnostics: "key k=v", "log m", "user u". */
    public synchronized String describe() {
        StringBuilder text = new StringBuilder();
        for (Map.Entry<String, String> entry : customKeys.entrySet()) {
            text.append("key ").append(entry.getKey()).append('=').append(entry.getValue()).append('\n');
        }
        for (String line : logLines) {
            text.append("log ").append(line).append('\n');
        }
        if (userId != null) {
            text.append("user ").append(userId).append('\n');
        }
        return text.toString();
    }
}
