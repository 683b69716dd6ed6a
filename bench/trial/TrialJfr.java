import java.nio.file.Path;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import jdk.jfr.consumer.RecordedEvent;
import jdk.jfr.consumer.RecordingFile;

/**
 * The durations of a recording's events in a window, for bench/trial.py: per event type the
 * count and the nearest-rank p50 and p99 in µs, and for jdk.GarbageCollection the same of its
 * longestPause and the sum of its sumOfPauses. An event is in the window (start, end], given in
 * epoch milliseconds, by its end time.
 *
 * <p>Usage: {@code java TrialJfr.java recording.jfr startMillis endMillis}; prints one line per
 * type: {@code type count p50 p99 totalMicros nativeP50 nativeP99}, the last two what Prometheus
 * would answer from these samples had the agent counted them: each in the agent's bucket of its
 * whole microseconds, the bucket whole in the schema-4 bucket of its last microsecond, and the
 * rank interpolated linearly in that bucket.
 */
public final class TrialJfr {
    public static void main(String[] args) throws Exception {
        Path file = Path.of(args[0]);
        Instant start = Instant.ofEpochMilli(Long.parseLong(args[1]));
        Instant end = Instant.ofEpochMilli(Long.parseLong(args[2]));
        Map<String, List<Double>> micros = new LinkedHashMap<>();
        for (String t : List.of("jdk.GCPhasePause", "jdk.JavaMonitorEnter", "jdk.JavaMonitorWait",
                "jdk.GarbageCollection.longestPause", "jdk.GarbageCollection.sumOfPauses")) {
            micros.put(t, new ArrayList<>());
        }
        try (RecordingFile r = new RecordingFile(file)) {
            while (r.hasMoreEvents()) {
                RecordedEvent e = r.readEvent();
                Instant t = e.getEndTime();
                if (!t.isAfter(start) || t.isAfter(end)) continue;
                String name = e.getEventType().getName();
                if (name.equals("jdk.GarbageCollection")) {
                    micros.get(name + ".longestPause").add(e.getDuration("longestPause").toNanos() / 1e3);
                    micros.get(name + ".sumOfPauses").add(e.getDuration("sumOfPauses").toNanos() / 1e3);
                } else if (micros.containsKey(name)) {
                    micros.get(name).add(e.getDuration().toNanos() / 1e3);
                }
            }
        }
        for (Map.Entry<String, List<Double>> m : micros.entrySet()) {
            List<Double> v = m.getValue();
            Collections.sort(v);
            double total = 0;
            for (double d : v) total += d;
            System.out.printf(Locale.ROOT, "%s %d %.3f %.3f %.3f %.3f %.3f%n", m.getKey(), v.size(), rank(v, 0.5), rank(v, 0.99),
                    total, nativeQuantile(v, 0.5), nativeQuantile(v, 0.99));
        }
    }

    /** The nearest-rank quantile: the smallest value with at least q of the values at or below it. */
    static double rank(List<Double> sorted, double q) {
        if (sorted.isEmpty()) return Double.NaN;
        int i = (int) Math.ceil(q * sorted.size()) - 1;
        return sorted.get(Math.max(0, Math.min(sorted.size() - 1, i)));
    }

    /** The agent's bucket's last microsecond of a sample, as src/Histogram.h places it. */
    static long agentRepresentative(long v) {
        if (v < 16) return v;
        int k = 63 - Long.numberOfLeadingZeros(v);
        long lower = (v >> (k - 4)) << (k - 4);
        return lower + (1L << (k - 4)) - 1;
    }

    static double upperBound(int i) {
        return Math.pow(2, i / 16.0);
    }

    /** The schema-4 bucket of a positive value in seconds: index i holds (2^((i-1)/16), 2^(i/16)]. */
    static int nativeIndex(double value) {
        int i = (int) Math.ceil(16 * Math.log(value) / Math.log(2));
        while (upperBound(i) < value) i++;
        while (upperBound(i - 1) >= value) i--;
        return i;
    }

    static double nativeQuantile(List<Double> micros, double q) {
        if (micros.isEmpty()) return Double.NaN;
        java.util.TreeMap<Integer, Long> buckets = new java.util.TreeMap<>();
        long zero = 0;
        for (double d : micros) {
            long rep = agentRepresentative((long) Math.floor(d));
            if (rep == 0) zero++;
            else buckets.merge(nativeIndex(rep / 1e6), 1L, Long::sum);
        }
        double rank = q * micros.size();
        if (rank <= zero) return 0;
        double below = zero;
        for (Map.Entry<Integer, Long> b : buckets.entrySet()) {
            if (below + b.getValue() >= rank) {
                double lo = upperBound(b.getKey() - 1), hi = upperBound(b.getKey());
                return 1e6 * (lo + (hi - lo) * (rank - below) / b.getValue());
            }
            below += b.getValue();
        }
        return 1e6 * upperBound(buckets.lastKey());
    }
}
