package e2e;

import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import launcher.Check;
import launcher.Jvm;
import launcher.Result;
import launcher.Suite;

/**
 * The CPU time of the JVM's own threads in real JVMs, under each collector: against the kernel's
 * exact run time of the same threads and the JVM's own counters, and under Serial each pause's
 * CPU time against its duration; the bytes allocated against a workload of a known size. The measuring happens in {@link JvmCpuChild}.
 *
 * <p>Usage: {@code JvmCpu <test>}, with the system properties that {@link Jvm} reads.
 */
public final class JvmCpu {
    private static final Check check = new Check("jvmcpu");

    public static void main(String[] args) throws Exception {
        new Suite()
            .test("serial-cpu-matches-the-kernel", () -> child("-XX:+UseSerialGC"))
            .test("parallel-cpu-matches-the-kernel", () -> child("-XX:+UseParallelGC"))
            .test("g1-cpu-matches-the-kernel", () -> child("-XX:+UseG1GC", "-XX:+ExplicitGCInvokesConcurrent"))
            .test("zgc-cpu-matches-the-kernel", () -> child("-XX:+UseZGC"))
            .test("shenandoah-cpu-matches-the-kernel", () -> child("-XX:+UseShenandoahGC"))
            .test("allocated-bytes-match-a-known-workload", () -> run(List.of("-Xmx256m", Jvm.agentFlag()), "allocated"))
            .run(args);
        check.exit();
    }

    private static void child(String... collector) throws Exception {
        if (!Jvm.accepts(collector)) Check.skip("this JVM does not start with " + String.join(" ", collector));
        // A fixed set of compiler threads, so that none ends between the kernel's two readings.
        List<String> all = new ArrayList<>(List.of(collector));
        all.addAll(List.of("-Xmx256m", "-XX:-UseDynamicNumberOfCompilerThreads", Jvm.agentFlag()));
        run(all);
    }

    private static void run(List<String> flags, String... args) throws Exception {
        Result r = new Jvm().flags(flags).run(Duration.ofSeconds(120), "e2e.JvmCpuChild", args);
        System.err.print(String.join("\n", r.stderr()).indent(4));
        check.that(r.passed(), "the child " + (r.problem() != null ? r.problem() : "printed no verdict"));
        check.that(r.stdout().equals(List.of(Launcher.INIT, Launcher.DONE)),
                "with the debug flag off stdout must be exactly the two start-up lines, was " + r.stdout());
    }
}
