package jvmprof.bench;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiStatistics;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import jdk.jfr.Configuration;
import jdk.jfr.Recording;
import jdk.jfr.consumer.RecordingFile;

/**
 * In-process cost per event: alternates phases with the events off and on inside one JVM and
 * prints the added nanoseconds per operation (one Object.wait(), one thread start+join, or one
 * collection). Whole-process times are too noisy for the few hundred nanoseconds in question.
 *
 * Usage: EventCost <tool> <event> <rounds> <phase-ms>
 *   tool:  agent-count | agent-time | agent-classes | floor-wait | floor-pair | floor-clock | jfr-nostack | jfr-stack
 *   event: wait (ping-pong) | iwait (interrupted waits, no blocking) | contend (contended enters,
 *          one at a time) | thread | gc
 */
public final class EventCost {
    interface Switch {
        void on() throws Exception;
        /** Switches off; returns the events the tool saw in the phase, or -1 when it cannot tell. */
        long off(boolean count) throws Exception;
    }

    static final class Agent implements Switch {
        final int category;
        final int[] ids;
        final int[] counters;

        Agent(int category, int[] ids, int[] counters) {
            this.category = category;
            this.ids = ids;
            this.counters = counters;
        }

        public void on() { JvmpiJni.setLevel(category, ids, 0); }

        public long off(boolean count) {
            long n = 0;
            for (int id : counters) n += JvmpiJni.getLong(id);
            if (category == 1 && ids.length == 2) n += JvmpiJni.getStatData(20)[0];
            JvmpiJni.setLevel(category, new int[0], 0);
            return n;
        }
    }

    /** The contended-enter statistics, switched through their own native class. */
    static final class Contention implements Switch {
        final int[] ids;

        Contention(int[] ids) { this.ids = ids; }

        public void on() { JvmpiStatistics.setLevel(ids); }

        public long off(boolean count) {
            long n = JvmpiStatistics.getLong(21);
            JvmpiStatistics.setLevel(new int[0]);
            return n;
        }
    }

    static final class Floor implements Switch {
        final int mask;
        long before;

        Floor(int mask) { this.mask = mask; }

        public void on() {
            before = FloorJni.count();
            check(FloorJni.setEvents(mask));
        }

        public long off(boolean count) {
            check(FloorJni.setEvents(0));
            return FloorJni.count() - before;
        }

        static void check(int error) {
            if (error != 0) throw new IllegalStateException("JVM TI error " + error);
        }
    }

    static final class Jfr implements Switch {
        final Configuration config;
        final String[] types;
        Recording rec;

        Jfr(Path jfc, String... types) throws Exception {
            config = Configuration.create(jfc);
            this.types = types;
        }

        public void on() {
            rec = new Recording(config);
            rec.start();
        }

        public long off(boolean count) throws Exception {
            rec.stop();
            long n = -1;
            if (count) {
                Path file = Files.createTempFile("jvmprof-bench", ".jfr");
                rec.dump(file);
                n = RecordingFile.readAllEvents(file).stream()
                        .filter(e -> Arrays.asList(types).contains(e.getEventType().getName()))
                        .count();
                Files.delete(file);
            }
            rec.close();
            return n;
        }
    }

    interface Work {
        /** Runs about size units of work; returns the operations done. */
        long run(int size);
    }

    public static void main(String[] args) throws Exception {
        String tool = args[0], event = args[1];
        int rounds = Integer.parseInt(args[2]);
        long phaseNanos = Long.parseLong(args[3]) * 1_000_000L;
        Path jfcDir = Path.of(System.getProperty("jvmprof.jfc", "bench/jfr"));

        Switch sw;
        if (tool.startsWith("agent")) {
            requireAgent();
            boolean time = tool.equals("agent-time");
            sw = switch (event) {
                // Each enter is one pair of events: the count alone, with the time, with the class table.
                case "contend" -> new Contention(switch (tool) {
                    case "agent-count" -> new int[] {21};
                    case "agent-time" -> new int[] {21, 22};
                    default -> new int[] {21, 22, 23};
                });
                case "wait", "iwait" -> new Agent(1, time ? new int[] {19, 20} : new int[] {19}, new int[] {19});
                case "thread" -> new Agent(2, new int[] {17, 18}, new int[] {17, 18});
                default -> new Agent(0, new int[] {11, 12, 13}, new int[] {11});
            };
        } else if (tool.startsWith("floor")) {
            FloorJni.load();
            sw = new Floor(switch (event) {
                case "wait", "iwait" -> switch (tool) {
                    case "floor-pair" -> FloorJni.WAIT | FloorJni.WAITED;
                    case "floor-clock" -> FloorJni.WAIT | FloorJni.WAITED | FloorJni.CLOCK;
                    default -> FloorJni.WAIT;
                };
                case "contend" -> FloorJni.CONTENDED_ENTER | FloorJni.CONTENDED_ENTERED;
                case "thread" -> FloorJni.THREAD_START | FloorJni.THREAD_END;
                default -> FloorJni.GC_START | FloorJni.GC_FINISH;
            });
        } else {
            String stack = tool.equals("jfr-stack") ? "stack" : "nostack";
            sw = switch (event) {
                case "wait", "iwait" -> new Jfr(jfcDir.resolve("wait-" + stack + ".jfc"), "jdk.JavaMonitorWait");
                case "contend" -> new Jfr(jfcDir.resolve("enter-nostack.jfc"), "jdk.JavaMonitorEnter");
                case "thread" -> new Jfr(jfcDir.resolve("thread-" + stack + ".jfc"), "jdk.ThreadStart", "jdk.ThreadEnd");
                default -> new Jfr(jfcDir.resolve("gc.jfc"), "jdk.GarbageCollection");
            };
        }

        Work work;
        int unit;
        switch (event) {
            case "wait" -> {
                Loads.PingPong pp = new Loads.PingPong();
                work = pp::run;
                unit = 1000;
            }
            case "iwait" -> {
                work = Loads::interruptedWaits;
                unit = 1000;
            }
            case "contend" -> {
                Loads.Contended c = new Loads.Contended();
                work = c::run;
                unit = 1000;
            }
            case "thread" -> {
                work = Loads::threads;
                unit = 100;
            }
            default -> {
                // Collections are the operation: count them rather than trust a size.
                work = mb -> {
                    long before = Loads.collections();
                    Loads.allocate(mb);
                    return Loads.collections() - before;
                };
                unit = 16;
            }
        }

        // Warm up (JIT) with the events off, then size the phase from the cost.
        for (long end = System.nanoTime() + 500_000_000L; System.nanoTime() < end;) work.run(unit);
        int size = unit;
        for (;;) {
            long t0 = System.nanoTime();
            work.run(size);
            long t = System.nanoTime() - t0;
            if (t >= phaseNanos / 4) {
                size = (int) Math.max(unit, (long) size * phaseNanos / Math.max(1, t));
                break;
            }
            size *= 4;
        }

        final int warm = 3;
        double[] off = new double[rounds], on = new double[rounds];
        long opsOn = 0, seen = 0;
        boolean counted = false;
        for (int r = -warm; r < rounds; r++) {
            boolean onFirst = (r & 1) != 0;  // alternate the order: no phase always runs first
            double a = 0, b = 0;
            for (int k = 0; k < 2; k++) {
                boolean isOn = (k == 0) == onFirst;
                if (isOn) sw.on();
                long t0 = System.nanoTime();
                long ops = work.run(size);
                long t = System.nanoTime() - t0;
                if (isOn) {
                    boolean last = r == rounds - 1;
                    long n = sw.off(last);
                    if (r >= 0 && n >= 0 && (!(sw instanceof Jfr) || last)) {
                        seen += n;
                        opsOn += ops;
                        counted = true;
                    }
                    b = (double) t / Math.max(1, ops);
                } else {
                    a = (double) t / Math.max(1, ops);
                }
            }
            if (r >= 0) {
                off[r] = a;
                on[r] = b;
            }
        }
        double[] diff = new double[rounds];
        for (int r = 0; r < rounds; r++) diff[r] = on[r] - off[r];
        Arrays.sort(diff);
        double[] offSorted = off.clone(), onSorted = on.clone();
        Arrays.sort(offSorted);
        Arrays.sort(onSorted);
        System.out.printf(java.util.Locale.ROOT,
                "RESULT tool=%s event=%s jdk=%s rounds=%d size=%d base=%.1f added=%.1f q1=%.1f q3=%.1f minadded=%.1f eventsPerOp=%s%n",
                tool, event, Runtime.version().feature(), rounds, size, median(offSorted), median(diff),
                diff[rounds / 4], diff[(3 * rounds) / 4], onSorted[0] - offSorted[0],
                counted ? String.format(java.util.Locale.ROOT, "%.3f", (double) seen / Math.max(1, opsOn)) : "n/a");
    }

    static double median(double[] sorted) {
        int n = sorted.length;
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    // Numbers from a library that is not the running agent would measure nothing.
    static void requireAgent() {
        if (!JvmpiJni.isAgentActive()) throw new IllegalStateException(JvmpiJni.status());
    }
}
