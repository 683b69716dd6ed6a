package launcher;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayDeque;
import java.util.Iterator;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * A process started by a test, with both output streams drained as they come. Each stream keeps
 * its last lines (all of them unless told otherwise), and every line is looked at for the JVM's
 * fatal error report, so that a crash shows even where the output is too long to keep.
 */
public final class ChildProcess {
    private final String command;
    private final Process process;
    private final Lines stdout;
    private final Lines stderr;

    private ChildProcess(String command, Process process, int keep) {
        this.command = command;
        this.process = process;
        stdout = new Lines(process.getInputStream(), keep, "child-stdout");
        stderr = new Lines(process.getErrorStream(), Integer.MAX_VALUE, "child-stderr");
    }

    /** Starts the command; env is added to this process's environment, dir null keeps the working directory. */
    public static ChildProcess start(List<String> command, Map<String, String> env, Path dir, int keepStdout) throws IOException {
        String text = String.join(" ", command);
        System.err.println("$ " + text);
        env.forEach((k, v) -> System.err.println("  with " + k + "=" + v));
        ProcessBuilder pb = new ProcessBuilder(command);
        pb.environment().putAll(env);
        if (dir != null) pb.directory(dir.toFile());
        return new ChildProcess(text, pb.start(), keepStdout);
    }

    public long pid() {
        return process.pid();
    }

    public boolean isAlive() {
        return process.isAlive();
    }

    /** The next standard output line that starts with prefix, within the limit; null at the limit or at the end. */
    public String await(String prefix, Duration limit) throws InterruptedException {
        return stdout.await(prefix, System.nanoTime() + limit.toNanos());
    }

    public void send(String line) throws IOException {
        OutputStream in = process.getOutputStream();
        in.write((line + "\n").getBytes(StandardCharsets.UTF_8));
        in.flush();
    }

    /** Closes standard input and waits for the end; at the limit the process is killed. */
    public Result finish(Duration limit) throws InterruptedException {
        try {
            process.getOutputStream().close();
        } catch (IOException e) {
            // it has gone already
        }
        return end(limit);
    }

    /** Asks the process to end (SIGTERM, as {@code kill <pid>} does) and waits; at the limit it is killed. */
    public Result stop(Duration limit) throws InterruptedException {
        process.destroy();
        return end(limit);
    }

    private Result end(Duration limit) throws InterruptedException {
        boolean timedOut = !process.waitFor(limit.toNanos(), TimeUnit.NANOSECONDS);
        if (timedOut) {
            process.destroyForcibly();
            process.waitFor();
        }
        stdout.join();
        stderr.join();
        return new Result(command, process.exitValue(), timedOut, stdout.kept(), stdout.count(), stderr.kept(),
                stdout.sawFatal || stderr.sawFatal);
    }

    /** One stream, read line by line on a thread of its own. */
    private static final class Lines extends Thread {
        private final InputStream in;
        private final int keep;
        private final ArrayDeque<String> lines = new ArrayDeque<>();  // guarded by this
        private long count;  // guarded by this
        private boolean ended;  // guarded by this
        private long cursor;  // the next line await looks at; guarded by this
        volatile boolean sawFatal;

        Lines(InputStream in, int keep, String name) {
            super(name);
            this.in = in;
            this.keep = keep;
            setDaemon(true);
            start();
        }

        @Override
        public void run() {
            try (BufferedReader r = new BufferedReader(new InputStreamReader(in, StandardCharsets.UTF_8))) {
                for (String line; (line = r.readLine()) != null; ) {
                    if (line.contains("A fatal error has been detected") || line.contains("hs_err_pid")) sawFatal = true;
                    synchronized (this) {
                        lines.addLast(line);
                        if (lines.size() > keep) lines.removeFirst();
                        count++;
                        notifyAll();
                    }
                }
            } catch (IOException e) {
                // the process is gone; what was read is kept
            }
            synchronized (this) {
                ended = true;
                notifyAll();
            }
        }

        synchronized String await(String prefix, long deadline) throws InterruptedException {
            while (true) {
                long first = count - lines.size();
                cursor = Math.max(cursor, first);
                Iterator<String> it = lines.iterator();
                for (long i = first; i < cursor; i++) it.next();
                while (cursor < count) {
                    String line = it.next();
                    cursor++;
                    if (line.startsWith(prefix)) return line;
                }
                long left = deadline - System.nanoTime();
                if (ended || left <= 0) return null;
                TimeUnit.NANOSECONDS.timedWait(this, left);
            }
        }

        synchronized List<String> kept() {
            return List.copyOf(lines);
        }

        synchronized long count() {
            return count;
        }
    }
}
