package e2e;

import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import launcher.Check;
import launcher.Jvm;
import launcher.Result;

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
        System.err.println("JDK " + Runtime.version() + " at " + System.getProperty("java.home"));
        switch (args[0]) {
            case "enters-match-the-thread-bean-serial" -> child("platform", "-XX:+UseSerialGC");
            case "enters-match-the-thread-bean-parallel" -> child("platform", "-XX:+UseParallelGC");
            case "enters-match-the-thread-bean-g1" -> child("platform", "-XX:+UseG1GC");
            case "enters-match-the-thread-bean-zgc" -> child("platform", "-XX:+UseZGC");
            case "enters-match-the-thread-bean-shenandoah" -> child("platform", "-XX:+UseShenandoahGC");
            case "virtual-thread-enters-timed-across-carriers" -> child("virtual", "-XX:+UseG1GC");
            default -> check.fail("unknown test " + args[0]);
        }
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
