package e2e;

import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import launcher.Check;
import launcher.Jvm;
import launcher.Result;
import launcher.Suite;

/**
 * The microsecond distributions in real JVMs, against the JVM's own nanosecond clocks: one test
 * per collector for the pause durations, one for the monitor waits. The measuring happens in
 * {@link DistributionChild}; this side starts it and checks the console.
 *
 * <p>Usage: {@code Distributions <test>}, with the system properties that {@link Jvm} reads.
 */
public final class Distributions {
    private static final Check check = new Check("distributions");

    public static void main(String[] args) throws Exception {
        new Suite()
            .test("serial-pause-percentiles-match-flight-recorder", () -> pauses("compare", "-XX:+UseSerialGC"))
            .test("parallel-pause-percentiles-match-flight-recorder", () -> pauses("compare", "-XX:+UseParallelGC"))
            .test("g1-pause-percentiles-match-flight-recorder", () -> pauses("compare", "-XX:+UseG1GC"))
            .test("zgc-pauses-read-microseconds", () -> pauses("microseconds", "-XX:+UseZGC"))
            .test("shenandoah-pauses-read-microseconds", () -> pauses("microseconds", "-XX:+UseShenandoahGC"))
            .test("wait-percentiles-match-flight-recorder", () -> child(List.of(), "waits"))
            .run(args);
        check.exit();
    }

    private static void pauses(String rule, String collector) throws Exception {
        // A small young generation for many young collections, an old one that does not fill.
        List<String> flags = rule.equals("compare") ? List.of(collector, "-Xmx384m", "-Xmn16m") : List.of(collector, "-Xmx128m");
        if (!Jvm.accepts(flags.toArray(String[]::new))) Check.skip("this JVM does not start with " + flags);
        child(flags, "pauses", rule);
    }

    /** A child under the agent with the debug flag off: it passes and writes only the start-up lines. */
    private static void child(List<String> flags, String... childArgs) throws Exception {
        List<String> all = new ArrayList<>(flags);
        all.add(Jvm.agentFlag());
        Result r = new Jvm().flags(all).run(Duration.ofSeconds(150), "e2e.DistributionChild", childArgs);
        System.err.print(String.join("\n", r.stderr()).indent(4));
        check.that(r.passed(), "the child " + (r.problem() != null ? r.problem() : "printed no verdict"));
        check.that(r.stdout().equals(List.of(Launcher.INIT, Launcher.DONE)),
                "with the debug flag off stdout must be exactly the two start-up lines, was " + r.stdout());
    }
}
