package launcher;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A JVM's own account of its collections: the file written by {@link #flag}, that is
 * {@code -Xlog:gc,safepoint}. The JVM writes a collection's pause lines while it is stopped and
 * the line of its safepoint right after, so each safepoint line closes one operation with the
 * pause lines before it.
 *
 * <p>How many collection event pairs (start and finish, outermost) HotSpot sends for them, as
 * measured on JDK 17 and 25: Serial and Parallel one per collection operation, whatever it did
 * (two pause lines for a scavenge and the full collection after it on JDK 17, or none when the
 * operation found the space it was started for), and so does the operation for the metadata
 * threshold under every collector, whose pair encloses whatever the collector does in it; G1's
 * other operations one per pause line, however many a safepoint holds. {@link Window#pairs}
 * counts them so.
 */
public final class GcLog {
    /** The collections that this JVM's GarbageCollectorMXBeans have counted, summed (a bean that cannot tell counts 0). */
    public static long beanCollections() {
        long n = 0;
        for (GarbageCollectorMXBean b : ManagementFactory.getGarbageCollectorMXBeans()) n += Math.max(0, b.getCollectionCount());
        return n;
    }

    private static final Pattern PAUSE = Pattern.compile("GC\\(\\d+\\) Pause .* (\\d+(?:\\.\\d+)?)ms$");
    private static final Pattern SAFEPOINT = Pattern.compile("Safepoint \"(\\w+)\", .* Total: (\\d+) ns");
    private static final Pattern USING = Pattern.compile("\\] Using (\\w+)");

    private final Path file;

    public GcLog(Path file) {
        this.file = file;
    }

    /** The JVM flag that writes this log. */
    public String flag() {
        return flag(file);
    }

    public static String flag(Path file) {
        return "-Xlog:gc,safepoint:file=" + file + ":uptimemillis";
    }

    /** Everything the JVM has written so far. */
    public List<String> lines() {
        try {
            return Files.readAllLines(file, StandardCharsets.UTF_8);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** One safepoint and the pause lines the JVM wrote in it, with their times. */
    public record Operation(String safepoint, List<String> pauses, double pauseMillis, double safepointMillis) {
        /** The outermost collection event pairs HotSpot sends for this operation under collector. */
        long pairs(String collector) {
            if (collector.equals("G1") && !safepoint.equals("CollectForMetadataAllocation")) return pauses.size();
            // A collection operation: it paused, or its name says it collects.
            return !pauses.isEmpty() || safepoint.contains("Collect") || safepoint.contains("GC") ? 1 : 0;
        }
    }

    /** The operations closed within some lines of the log, and the collector that wrote them. */
    public record Window(String collector, List<Operation> operations) {
        /** The collection event pairs HotSpot sent for these operations. */
        public long pairs() {
            return operations.stream().mapToLong(o -> o.pairs(collector)).sum();
        }

        public long pauses() {
            return operations.stream().mapToLong(o -> o.pauses().size()).sum();
        }

        public long pauses(String cause) {
            return operations.stream().flatMap(o -> o.pauses().stream()).filter(p -> p.contains(cause)).count();
        }

        /** The collectors' own pause times, added up. */
        public double pauseMillis() {
            return operations.stream().mapToDouble(Operation::pauseMillis).sum();
        }

        /** The whole safepoints of the collection operations, added up: a pair lies within its safepoint. */
        public double safepointMillis() {
            return operations.stream().filter(o -> o.pairs(collector) > 0).mapToDouble(Operation::safepointMillis).sum();
        }

        /** Operation name and pause lines per kind, for the test log. */
        public String summary() {
            StringBuilder b = new StringBuilder(collector + ":");
            Map<String, Integer> kinds = new TreeMap<>();
            for (Operation o : operations) {
                String pauses = String.join(" + ", o.pauses().stream().map(GcLog::kind).toList());
                kinds.merge(o.safepoint() + "[" + pauses + "]", 1, Integer::sum);
            }
            kinds.forEach((k, n) -> b.append(' ').append(n).append(" x ").append(k));
            return b.toString();
        }
    }

    private static final Pattern KIND = Pattern.compile("Pause \\w+(?: \\([^)]*\\))*");

    private static String kind(String pauseLine) {
        Matcher m = KIND.matcher(pauseLine);
        return m.find() ? m.group() : pauseLine;
    }

    /** Whether the last lines are pause lines whose safepoint line is still to come. */
    public static boolean pending(List<String> lines) {
        for (int i = lines.size() - 1; i >= 0; i--) {
            if (SAFEPOINT.matcher(lines.get(i)).find()) return false;
            if (PAUSE.matcher(lines.get(i)).find()) return true;
        }
        return false;
    }

    /**
     * The operations whose safepoint line lies in lines[from, to): pause lines before from belong
     * to an operation that was already under way and are left out with it.
     */
    public static Window window(List<String> lines, int from, int to) {
        String collector = "?";
        for (String line : lines) {
            Matcher m = USING.matcher(line);
            if (m.find()) {
                collector = m.group(1);
                break;
            }
        }
        List<Operation> operations = new ArrayList<>();
        List<String> pauses = new ArrayList<>();
        double pauseMillis = 0;
        boolean whole = true;
        for (int i = 0; i < to; i++) {
            String line = lines.get(i);
            Matcher p = PAUSE.matcher(line);
            Matcher s = SAFEPOINT.matcher(line);
            if (p.find()) {
                pauses.add(line);
                pauseMillis += Double.parseDouble(p.group(1));
                if (i < from) whole = false;
            } else if (s.find()) {
                if (i >= from && whole) {
                    operations.add(new Operation(s.group(1), List.copyOf(pauses), pauseMillis,
                            Long.parseLong(s.group(2)) / 1e6));
                }
                pauses.clear();
                pauseMillis = 0;
                whole = true;
            }
        }
        return new Window(collector, operations);
    }
}
