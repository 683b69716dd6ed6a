package driver;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** A profiled {@code promapp.PromApp} on this driver's JDK, with the companion's options, driven over its standard input. */
final class App implements AutoCloseable {
    private static final Pattern URL = Pattern.compile("; Prometheus (http://([^/ ;]+)/metrics)");
    private static final String END = new String("end of output");

    final Process process;
    private final BlockingQueue<String> out = new LinkedBlockingQueue<>();
    private final List<String> err = new ArrayList<>();
    private final List<String> all = new ArrayList<>();

    App(String lib, String agentJar, String options, String classPath) throws IOException {
        List<String> cmd = new ArrayList<>(List.of(Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
                "-Xmx64m", "-XX:+UseSerialGC"));
        if (Runtime.version().feature() >= 22) cmd.add("--enable-native-access=ALL-UNNAMED");
        cmd.addAll(List.of("-agentpath:" + lib, "-javaagent:" + agentJar + "=" + options, "-cp", classPath, "promapp.PromApp"));
        process = new ProcessBuilder(cmd).start();
        reader(new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8)), out, "stdout");
        reader(new BufferedReader(new InputStreamReader(process.getErrorStream(), StandardCharsets.UTF_8)), null, "stderr");
    }

    private void reader(BufferedReader r, BlockingQueue<String> queue, String name) {
        Thread t = new Thread(() -> {
            try (r) {
                for (String line; (line = r.readLine()) != null; ) {
                    synchronized (all) {
                        all.add(name + ": " + line);
                        if (queue == null) err.add(line);
                    }
                    if (queue != null) queue.add(line);
                }
            } catch (IOException e) {
                // the process is gone
            }
            if (queue != null) queue.add(END);
        }, "app-" + name);
        t.setDaemon(true);
        t.start();
    }

    /** The next line on standard output that starts with "promapp: " + prefix; IOException on timeout or at the end. */
    String await(String prefix, long seconds) throws IOException, InterruptedException {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (true) {
            String line = out.poll(Math.max(0, end - System.nanoTime()), TimeUnit.NANOSECONDS);
            if (line == null || line == END) throw new IOException("no \"promapp: " + prefix + "\" within " + seconds + " s\n" + transcript());
            if (line.startsWith("promapp: " + prefix)) return line;
        }
    }

    /** Sends one command and waits for its answer line. */
    String ask(String command, String answer, long seconds) throws IOException, InterruptedException {
        OutputStream in = process.getOutputStream();
        in.write((command + "\n").getBytes(StandardCharsets.UTF_8));
        in.flush();
        return await(answer, seconds);
    }

    /** The companion's lines on standard error so far. */
    List<String> stderr() {
        synchronized (all) {
            return new ArrayList<>(err);
        }
    }

    /** After "ready": the endpoint's URL from the start-up line, or IOException naming what was said instead. */
    String metricsUrl() throws IOException {
        for (String line : stderr()) {
            Matcher m = URL.matcher(line);
            if (m.find()) return m.group(1);
        }
        throw new IOException("no Prometheus endpoint in the start-up line\n" + transcript());
    }

    /** host:port of the endpoint, as a Prometheus target. */
    String target() throws IOException {
        Matcher m = URL.matcher("; Prometheus " + metricsUrl());
        if (!m.find()) throw new IOException(metricsUrl());
        return m.group(2);
    }

    String transcript() {
        synchronized (all) {
            return String.join("\n", all);
        }
    }

    /** Closes standard input, which ends the application, and waits for it; the exit status, -1 if it had to be killed. */
    int finish(long seconds) throws IOException, InterruptedException {
        process.getOutputStream().close();
        if (process.waitFor(seconds, TimeUnit.SECONDS)) return process.exitValue();
        process.destroyForcibly();
        process.waitFor();
        return -1;
    }

    @Override
    public void close() throws IOException {
        try {
            if (process.isAlive()) finish(10);
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
    }
}
