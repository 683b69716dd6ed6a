package e2e;

import java.io.IOException;
import java.nio.ByteOrder;
import java.nio.MappedByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.Map;

/**
 * The JVM's own performance counters as it publishes them for jcmd and jstat: the mapped
 * hsperfdata file of this process, read live. Longs only; absent under -XX:-UsePerfData.
 */
final class PerfData {
    private final MappedByteBuffer data;
    private final Map<String, Integer> offsets = new HashMap<>();

    private PerfData(MappedByteBuffer data) {
        this.data = data;
        // The prologue: magic, byte order, major, minor, accessible, used, overflow, time stamp,
        // the first entry's offset and the number of entries.
        if (data.getInt(0) != 0xcafec0c0) throw new IllegalStateException("not a performance data file");
        data.order(data.get(4) == 0 ? ByteOrder.BIG_ENDIAN : ByteOrder.LITTLE_ENDIAN);
        int at = data.getInt(24);
        int entries = data.getInt(28);
        for (int i = 0; i < entries; i++) {
            // An entry: its length, its name's offset, vector length, type, flags, units,
            // variability, its data's offset; all from the entry's start.
            int length = data.getInt(at);
            int nameAt = at + data.getInt(at + 4);
            int vector = data.getInt(at + 8);
            byte type = data.get(at + 12);
            int valueAt = at + data.getInt(at + 16);
            int end = nameAt;
            while (data.get(end) != 0) end++;
            byte[] name = new byte[end - nameAt];
            data.get(nameAt, name);
            if (type == 'J' && vector == 0) offsets.put(new String(name, StandardCharsets.US_ASCII), valueAt);
            at += length;
        }
    }

    /** This JVM's counters, or null when it publishes none. */
    static PerfData ofThisJvm() throws IOException {
        Path file = Path.of(System.getProperty("java.io.tmpdir"), "hsperfdata_" + System.getProperty("user.name"),
                Long.toString(ProcessHandle.current().pid()));
        if (!Files.exists(file)) return null;
        try (FileChannel ch = FileChannel.open(file)) {
            return new PerfData(ch.map(FileChannel.MapMode.READ_ONLY, 0, ch.size()));
        }
    }

    boolean has(String name) {
        return offsets.containsKey(name);
    }

    long get(String name) {
        Integer at = offsets.get(name);
        if (at == null) throw new IllegalArgumentException("no counter " + name);
        return data.getLong(at);
    }
}
