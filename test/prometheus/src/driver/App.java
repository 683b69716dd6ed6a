package driver;

import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import launcher.ChildProcess;
import launcher.Jvm;
import launcher.Result;

/**
 * A profiled {@code promapp.PromApp} in a fresh JVM, driven over its standard input, with the
 * companion's options. Unless the options name an address, its endpoint listens on a port of
 * 127.0.0.1 picked here, as an operator would pick one for the scrape configuration.
 */
final class App implements AutoCloseable {
    final ChildProcess child;
    /** host:port of the endpoint, as a Prometheus target; null when the options name the address. */
    final String target;

    private App(ChildProcess child, String target) {
        this.child = child;
        this.target = target;
    }

    /** Starts the application with these companion options and waits until it is ready. */
    static App start(String options) throws IOException, InterruptedException {
        return start(options, "-XX:+UseSerialGC");
    }

    /** Starts the application under these JVM flags (a collector, say) as well. */
    static App start(String options, String... jvmFlags) throws IOException, InterruptedException {
        String target = null;
        if (!options.contains("prometheus=")) {
            target = "127.0.0.1:" + freePort();
            options = options.isEmpty() ? "prometheus=" + target : options + ",prometheus=" + target;
        }
        List<String> flags = new ArrayList<>(List.of(jvmFlags));
        flags.add(Jvm.agentFlag());
        flags.add("-javaagent:" + Jvm.companionJar() + "=" + options);
        ChildProcess child = new Jvm().flags(flags).start("promapp.PromApp");
        App app = new App(child, target);
        app.await("ready", 30);
        return app;
    }

    /** A port that was free a moment ago. */
    static int freePort() throws IOException {
        try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            return s.getLocalPort();
        }
    }

    String metricsUrl() {
        return "http://" + target + "/metrics";
    }

    /** The next "promapp: answer..." line; IOException (with what it said) at the limit or at its end. */
    String await(String answer, long seconds) throws IOException, InterruptedException {
        String line = child.await("promapp: " + answer, Duration.ofSeconds(seconds));
        if (line == null) {
            throw new IOException("no \"promapp: " + answer + "\" within " + seconds + " s\n"
                    + child.finish(Duration.ofSeconds(5)).transcript());
        }
        return line;
    }

    /** Sends one command and waits for its answer line. */
    String ask(String command, String answer, long seconds) throws IOException, InterruptedException {
        child.send(command);
        return await(answer, seconds);
    }

    /** Closes standard input, which ends the application, and waits for its end. */
    Result finish() throws InterruptedException {
        return child.finish(Duration.ofSeconds(30));
    }

    @Override
    public void close() {
        try {
            if (child.isAlive()) finish();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
