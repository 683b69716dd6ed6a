package stress;

import java.time.Duration;
import launcher.Check;
import launcher.Jvm;
import launcher.Result;
import launcher.Suite;

/**
 * Starts one child JVM under the agent and judges how it ended: the child must exit normally
 * (status 0, no fatal error report) within its time limit and print its own verdict line. Only
 * the tail of the child's standard output is kept, where the agent's trace texts go while
 * debugging, so that bursts of tracing cannot fill the test log.
 *
 * <p>Usage: {@code StressLauncher <test>}; the seconds of each run are the system properties
 * {@code jvmprof.stress.seconds} and {@code jvmprof.exact.seconds}.
 */
public final class StressLauncher {
    public static void main(String[] args) throws Exception {
        new Suite()
            .test("random-switching-under-load-stays-exact", () -> run("stress"))
            .test("million-waits-none-lost", () -> run("exact"))
            .run(args);
    }

    private static void run(String mode) throws Exception {
        int seconds = Integer.getInteger("jvmprof." + mode + ".seconds", 30);
        Check check = new Check("launcher");
        // Generous beyond the child's own budget: a hang is a failure, a slow machine is not.
        Duration limit = Duration.ofSeconds(seconds + 90L);
        Result r = new Jvm().flags(Jvm.agentFlag(), "-Xmx256m", "-Xss512k").keepLastLines(100)
                .run(limit, "stress.StressChild", mode, String.valueOf(seconds));
        System.err.println(String.join("\n", r.stderr()));
        System.err.printf("child stdout: %d lines of agent and program output%n", r.stdoutLines());
        if (r.problem() != null) check.fail("the child JVM " + r.problem());
        else check.that(r.passed(), "the child printed no verdict");
        if (!check.ok()) System.err.println("child stdout, last lines:\n" + String.join("\n", r.stdout()));
        check.exit();
    }
}
