package e2e;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import launcher.Check;
import launcher.Jvm;
import launcher.Result;
import launcher.Suite;

/**
 * Safepoints in real JVMs, against the JVM's own safepoint log of the same run
 * ({@code -Xlog:safepoint=info:file=...}, the operator's output beside the agent's): under G1 and
 * Parallel with a workload of collections, thread dumps and deoptimisations (also with the agent
 * loaded by jcmd into the running JVM), and with a thread in
 * a counted loop that the JIT compiled without safepoint polls, which every safepoint has to wait
 * for. The measuring happens in {@link SafepointChild}.
 *
 * <p>Usage: {@code Safepoints <test>}, with the system properties that {@link Jvm} reads.
 */
public final class Safepoints {
    private static final Check check = new Check("safepoints");

    public static void main(String[] args) throws Exception {
        new Suite()
            .test("safepoints-match-the-jvm-log-g1", () -> child("workload", "-XX:+UseG1GC"))
            .test("safepoints-match-the-jvm-log-parallel", () -> child("workload", "-XX:+UseParallelGC"))
            .test("safepoints-match-the-jvm-log-zgc", () -> child("workload", "-XX:+UseZGC"))
            .test("safepoints-match-the-jvm-log-shenandoah", () -> child("workload", "-XX:+UseShenandoahGC"))
            .test("safepoints-match-the-jvm-log-after-attach", () -> child("attach", "-XX:+UseG1GC"))
            .test("safepoints-match-flight-recorder-g1", () -> child("jfr", "-XX:+UseG1GC"))
            .test("long-time-to-safepoint-at-its-size", () -> child("stall", "-XX:+UseG1GC",
                    "-XX:-UseCountedLoopSafepoints", "-XX:LoopStripMiningIter=0"))
            .run(args);
        check.exit();
    }

    private static void child(String scenario, String... flags) throws Exception {
        if (!Jvm.accepts(flags)) Check.skip("this JVM does not start with " + String.join(" ", flags));
        Path log = Files.createTempFile("jvmprof-safepoints", ".log");
        try {
            List<String> all = new ArrayList<>(List.of(flags));
            all.add("-Xmx256m");
            // The operator's own output, the reference, which the agent's must leave as it is.
            all.add("-Xlog:safepoint=info:file=" + log);
            boolean attach = scenario.equals("attach");
            if (attach && Jvm.FEATURE >= 21) all.add("-XX:+EnableDynamicAgentLoading");
            else all.add(Jvm.agentFlag());
            Result r = new Jvm().flags(all).run(Duration.ofSeconds(90), "e2e.SafepointChild", scenario, log.toString(),
                    Jvm.agentLibrary().toString());
            System.err.print(String.join("\n", r.stderr()).indent(4));
            check.that(r.passed(), "the child " + (r.problem() != null ? r.problem() : "printed no verdict"));
            check.that(r.stdout().equals(List.of(Launcher.INIT, Launcher.DONE)),
                    "with the debug flag off stdout must be exactly the two start-up lines, was " + r.stdout());
        } finally {
            Files.deleteIfExists(log);
        }
    }
}
