package launcher;

import java.util.List;

/**
 * How a child process ended: its exit status, whether it had to be killed at its time limit, the
 * standard output lines kept (the last ones) out of all it wrote, standard error, and whether a
 * JVM fatal error report appeared on either stream.
 */
public record Result(String command, int exit, boolean timedOut, List<String> stdout, long stdoutLines,
                     List<String> stderr, boolean crashed) {

    /** Ended by itself with status 0 and no crash report. */
    public boolean clean() {
        return !timedOut && exit == 0 && !crashed;
    }

    /** Ended cleanly and printed the verdict line of its own {@link Check}. */
    public boolean passed() {
        return clean() && stderr.stream().anyMatch(l -> l.startsWith("PASS ["));
    }

    /** What went wrong with the process itself, or null: for a failure message. */
    public String problem() {
        if (timedOut) return "did not end within its time limit and was killed";
        if (crashed) return "reported a JVM fatal error";
        if (exit != 0) return "exited with status " + exit;
        return null;
    }

    public String transcript() {
        String out = stdoutLines > stdout.size()
                ? "--- stdout, last " + stdout.size() + " of " + stdoutLines + " lines\n" : "--- stdout\n";
        return "$ " + command + "\n" + out + String.join("\n", stdout) + "\n--- stderr\n" + String.join("\n", stderr);
    }
}
