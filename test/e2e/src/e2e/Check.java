package e2e;

import java.util.ArrayList;
import java.util.List;

/** Collects failed expectations, so that one run reports all of them, and the exit status. */
final class Check {
    private final String scope;
    private final List<String> failures = new ArrayList<>();

    Check(String scope) {
        this.scope = scope;
    }

    void that(boolean ok, String what) {
        if (!ok) failures.add(what);
    }

    void equal(long expected, long actual, String what) {
        that(expected == actual, what + ": expected " + expected + ", got " + actual);
    }

    void within(long tolerance, long expected, long actual, String what) {
        that(Math.abs(expected - actual) <= tolerance,
                what + ": expected " + expected + " +/- " + tolerance + ", got " + actual);
    }

    void fail(String what) {
        failures.add(what);
    }

    boolean ok() {
        return failures.isEmpty();
    }

    static void report(String line) {
        System.err.println("  " + line);
        System.err.flush();
    }

    /** Prints the failures and exits: 0 when there were none. */
    void exit() {
        for (String f : failures) System.err.println("FAIL [" + scope + "] " + f);
        System.err.println(failures.isEmpty() ? "PASS [" + scope + "]" : failures.size() + " failure(s) [" + scope + "]");
        System.err.flush();
        System.exit(failures.isEmpty() ? 0 : 1);
    }
}
