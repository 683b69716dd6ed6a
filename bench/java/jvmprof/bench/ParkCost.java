package jvmprof.bench;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiStatistics;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.locks.LockSupport;
import jdk.jfr.Recording;

/**
 * The cost of one park that returns at once (the permit is there), in ns: the loop of
 * {@code unpark(self); parkNanos(blocker, 1 s)}, timed in phases of PARKS parks. With the agent the
 * phases cycle through its levels (off; 24; 24+25; 24+25+26), the order rotated every round; the
 * figure is each level's median phase. {@code none} runs the loop in a JVM without the agent,
 * {@code jfr} with Flight Recorder's jdk.ThreadPark at threshold 0 and no stacks.
 *
 * <p>Usage: {@code ParkCost none|agent|jfr [rounds]}; prints one RESULT line.
 */
public final class ParkCost {
    static final int PARKS = 200_000;
    static final Object BLOCKER = new Object();

    public static void main(String[] args) throws Exception {
        String tool = args[0];
        int rounds = args.length > 1 ? Integer.parseInt(args[1]) : 30;
        for (int i = 0; i < 20; i++) phase();  // compiled before anything is timed
        String[] names;
        int[][] levels;
        if (tool.equals("agent")) {
            names = new String[] {"off", "count", "time", "class"};
            levels = new int[][] {{}, {24}, {24, 25}, {24, 25, 26}};
        } else {
            names = new String[] {tool};
            levels = new int[][] {null};
        }
        Recording rec = null;
        if (tool.equals("jfr")) {
            rec = new Recording();
            rec.enable("jdk.ThreadPark").withThreshold(Duration.ZERO).withoutStackTrace();
            rec.setToDisk(false);
            rec.setMaxSize(64L << 20);
            rec.start();
        }
        List<List<Double>> samples = new ArrayList<>();
        for (int i = 0; i < names.length; i++) samples.add(new ArrayList<>());
        for (int r = 0; r < rounds; r++) {
            for (int k = 0; k < names.length; k++) {
                int i = (k + r) % names.length;
                if (levels[i] != null) JvmpiStatistics.setLevel(levels[i]);
                samples.get(i).add(phase());
            }
        }
        if (rec != null) rec.close();
        StringBuilder out = new StringBuilder("RESULT tool=" + tool);
        for (int i = 0; i < names.length; i++) {
            double[] v = samples.get(i).stream().mapToDouble(Double::doubleValue).sorted().toArray();
            out.append(String.format(Locale.ROOT, " %s=%.1f", names[i], v[v.length / 2]));
        }
        System.out.println(out.append(" unit=ns/park"));
    }

    // ns per park over one phase.
    static double phase() {
        Thread self = Thread.currentThread();
        long start = System.nanoTime();
        for (int i = 0; i < PARKS; i++) {
            LockSupport.unpark(self);
            LockSupport.parkNanos(BLOCKER, 1_000_000_000L);
        }
        return (System.nanoTime() - start) / (double) PARKS;
    }
}
