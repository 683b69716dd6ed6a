package e2e;

import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import launcher.Check;
import launcher.Jvm;
import launcher.Result;
import launcher.Suite;

/**
 * The contended enters in real JVMs: for platform threads, under each collector, against the JVM's
 * own contention monitoring (counts, time blocked, classes) and Flight Recorder (percentiles); for
 * virtual threads, which neither covers, against the threads' own clocks. The measuring happens in {@link ContentionChild}.
 *
 * <p>Usage: {@code Contention <test>}, with the system properties that {@link Jvm} reads.
 */
public final class Contention {
    private static final Check check = new Check("contention");

    public static void main(String[] args) throws Exception {
        new Suite()
            .test("enters-match-the-thread-bean-serial", () -> child("platform", "-XX:+UseSerialGC"))
            .test("enters-match-the-thread-bean-parallel", () -> child("platform", "-XX:+UseParallelGC"))
            .test("enters-match-the-thread-bean-g1", () -> child("platform", "-XX:+UseG1GC"))
            .test("enters-match-the-thread-bean-zgc", () -> child("platform", "-XX:+UseZGC"))
            .test("enters-match-the-thread-bean-shenandoah", () -> child("platform", "-XX:+UseShenandoahGC"))
            .test("virtual-thread-enters-timed-across-carriers", 21, () -> child("virtual", "-XX:+UseG1GC"))
            .run(args);
        check.exit();
    }

    private static void child(String scenario, String collector) throws Exception {
        if (!Jvm.accepts(collector)) Check.skip("this JVM does not start with " + collector);
        List<String> all = new ArrayList<>(List.of(collector, "-Xmx256m"));
        all.add(Jvm.agentFlag());
        Result r = new Jvm().flags(all).run(Duration.ofSeconds(120), "e2e.ContentionChild", scenario);
        System.err.print(String.join("\n", r.stderr()).indent(4));
        check.that(r.passed(), "the child " + (r.problem() != null ? r.problem() : "printed no verdict"));
        check.that(r.stdout().equals(List.of(Launcher.INIT, Launcher.DONE)),
                "with the debug flag off stdout must be exactly the two start-up lines, was " + r.stdout());
    }
}
