package launcher;

import java.util.Queue;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Collects failed expectations, so that one run reports all of them, and ends the run with its
 * exit status: 0 passed, 1 failed, {@link #SKIP} skipped (the suites tell CTest that 77 is a
 * skip). Safe to use from any number of threads.
 *
 * <p>Not JUnit's assertions, which the JUnit tests of test/java use: those end a test at its
 * first failure by throwing in the thread that checks, and report to a JUnit engine. A real-JVM
 * test starts JVMs that take seconds and checks them from several threads; it reports every
 * failed expectation of the run, and each JVM, the launcher's own included, ends with the exit
 * status and the verdict line that its parent (the launcher, or CTest) reads.
 */
public final class Check {
    public static final int SKIP = 77;
    private static final int KEEP = 50;  // failures printed; the rest are only counted

    private final String scope;
    private final Queue<String> failures = new ConcurrentLinkedQueue<>();
    private final AtomicInteger failed = new AtomicInteger();

    public Check(String scope) {
        this.scope = scope;
    }

    public void that(boolean ok, String what) {
        if (!ok) fail(what);
    }

    public void equal(long expected, long actual, String what) {
        that(expected == actual, what + ": expected " + expected + ", got " + actual);
    }

    public void within(long tolerance, long expected, long actual, String what) {
        that(Math.abs(expected - actual) <= tolerance,
                what + ": expected " + expected + " +/- " + tolerance + ", got " + actual);
    }

    public void fail(String what) {
        if (failed.getAndIncrement() < KEEP) failures.add(what);
    }

    public boolean ok() {
        return failed.get() == 0;
    }

    /** A measurement worth keeping in the test log, whether or not the run passes. */
    public static void report(String line) {
        System.err.println("  " + line);
        System.err.flush();
    }

    /** Prints the failures and the verdict line, and exits: 0 when there were none. */
    public void exit() {
        for (String f : failures) System.err.println("FAIL [" + scope + "] " + f);
        int n = failed.get();
        if (n > KEEP) System.err.println("FAIL [" + scope + "] ... and " + (n - KEEP) + " more");
        System.err.println(n == 0 ? "PASS [" + scope + "]" : n + " failure(s) [" + scope + "]");
        System.err.flush();
        System.exit(n == 0 ? 0 : 1);
    }

    /** Ends the run as skipped: what it needs is not on this machine or this JVM. */
    public static void skip(String why) {
        System.err.println("SKIP " + why);
        System.err.flush();
        System.exit(SKIP);
    }
}
