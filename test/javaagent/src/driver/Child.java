package driver;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/** A JVM on this launcher's JDK, started with the native agent and the companion, its output collected. */
final class Child {
    static final int FEATURE = Runtime.version().feature();

    final Process process;
    // Put in the line queue at the end of standard output, so that a wait ends with the process.
    private static final String END = new String("end of stdout");
    private final List<String> stdout = new ArrayList<>();
    private final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
    private final ByteArrayOutputStream stderr = new ByteArrayOutputStream();
    private final Thread outReader;
    private final Thread errReader;

    /**
     * Starts {@code java [-agentpath:lib] -javaagent:jar[=options] <jvmFlags> <main>}, where main is
     * what names the application ("-jar", "app.jar", ...); lib null leaves the native agent out,
     * options null gives the bare -javaagent:jar.
     */
    Child(String lib, String agentJar, String options, List<String> jvmFlags, List<String> main) throws IOException {
        this(flags(lib, agentJar, options, jvmFlags), main, null, Map.of());
    }

    /** Starts {@code java -Xmx64m <flags> <main>} in cwd (null: this one's) with env added to this one's. */
    Child(List<String> flags, List<String> main, Path cwd, Map<String, String> env) throws IOException {
        List<String> cmd = new ArrayList<>();
        cmd.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        cmd.add("-Xmx64m");
        cmd.addAll(flags);
        cmd.addAll(main);
        ProcessBuilder pb = new ProcessBuilder(cmd);
        if (cwd != null) pb.directory(cwd.toFile());
        pb.environment().putAll(env);
        process = pb.start();
        outReader = new Thread(() -> readLines(process.getInputStream()), "child-stdout");
        errReader = new Thread(() -> copy(process.getErrorStream(), stderr), "child-stderr");
        outReader.start();
        errReader.start();
    }

    private static List<String> flags(String lib, String agentJar, String options, List<String> jvmFlags) {
        List<String> flags = new ArrayList<>(nativeAccess());
        if (lib != null) flags.add("-agentpath:" + lib);
        flags.add("-javaagent:" + agentJar + (options == null ? "" : "=" + options));
        flags.addAll(jvmFlags);
        return flags;
    }

    /** JDK 22 and later warn about System.load without it. */
    static List<String> nativeAccess() {
        return FEATURE >= 22 ? List.of("--enable-native-access=ALL-UNNAMED") : List.of();
    }

    private void readLines(InputStream in) {
        try (java.io.BufferedReader r = new java.io.BufferedReader(new java.io.InputStreamReader(in, StandardCharsets.UTF_8))) {
            for (String line; (line = r.readLine()) != null; ) {
                synchronized (stdout) {
                    stdout.add(line);
                }
                lines.add(line);
            }
        } catch (IOException e) {
            lines.add("child-stdout: " + e);
        }
        lines.add(END);
    }

    private static void copy(InputStream in, OutputStream out) {
        try {
            in.transferTo(out);
        } catch (IOException e) {
            // The process is gone; what was read is kept.
        }
    }

    /** The next standard output line that starts with prefix, waiting up to seconds; null on timeout or at the end. */
    String await(String prefix, long seconds) throws InterruptedException {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (true) {
            long left = end - System.nanoTime();
            String line = lines.poll(Math.max(0, left), TimeUnit.NANOSECONDS);
            if (line == null || line == END) return null;
            if (line.startsWith(prefix)) return line;
        }
    }

    void send(String line) throws IOException {
        OutputStream in = process.getOutputStream();
        in.write((line + "\n").getBytes(StandardCharsets.UTF_8));
        in.flush();
    }

    /** Closes standard input and waits for the end; -1 when it had to be killed. */
    int finish(long seconds) throws IOException, InterruptedException {
        process.getOutputStream().close();
        if (!process.waitFor(seconds, TimeUnit.SECONDS)) {
            process.destroyForcibly();
            process.waitFor();
            outReader.join();
            errReader.join();
            return -1;
        }
        outReader.join();
        errReader.join();
        return process.exitValue();
    }

    List<String> stdout() {
        synchronized (stdout) {
            return new ArrayList<>(stdout);
        }
    }

    List<String> stderr() {
        String text = stderr.toString(StandardCharsets.UTF_8);
        List<String> result = new ArrayList<>();
        for (String l : text.split("\n")) {
            if (!l.isEmpty()) result.add(l);
        }
        return result;
    }

    /** The probe on this class path: {@code -cp cp probe.Probe args}. */
    static List<String> probe(String classPath, String... args) {
        List<String> main = new ArrayList<>(List.of("-cp", classPath, "probe.Probe"));
        main.addAll(Arrays.asList(args));
        return main;
    }

    String transcript() {
        return "--- stdout\n" + String.join("\n", stdout()) + "\n--- stderr\n" + String.join("\n", stderr());
    }
}
