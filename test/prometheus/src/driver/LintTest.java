package driver;

import java.io.IOException;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * {@code promtool check metrics} over the exposition of a JVM with every statistic on and every
 * family filled (collections, threads, waits), and of one with nothing on but jvmprof_info.
 * promtool must accept both and say nothing.
 *
 * <p>Usage: {@code LintTest <agent library> <companion jar> <application class path> <promtool>}.
 */
public final class LintTest {
    static final List<String> FAMILIES = List.of("jvmprof_gc_collections_total", "jvmprof_gc_pause_seconds",
            "jvmprof_gc_interval_seconds", "jvmprof_threads_started_total", "jvmprof_threads_ended_total",
            "jvmprof_monitor_waits_total", "jvmprof_monitor_wait_seconds", "jvmprof_info");

    public static void main(String[] args) throws Exception {
        List<String> failures = new ArrayList<>();
        try (App all = new App(args[0], args[1], "stats=all,prometheus=0", args[2]);
             App none = new App(args[0], args[1], "stats=none,prometheus=0", args[2])) {
            all.await("ready", 30);
            none.await("ready", 30);
            all.ask("waits 200 2", "waited", 60);
            all.ask("churn", "churned", 60);
            String full = scrape(all.metricsUrl());
            for (String f : FAMILIES) {
                if (!full.contains("# TYPE " + f + " ")) failures.add("no family " + f);
            }
            String empty = scrape(none.metricsUrl());
            if (!empty.startsWith("# HELP jvmprof_info ") || empty.lines().count() != 3) {
                failures.add("with nothing on, the exposition is not jvmprof_info alone:\n" + empty);
            }
            lint(args[3], "every statistic on", full, failures);
            lint(args[3], "nothing on", empty, failures);
            if (!failures.isEmpty()) System.err.println("--- exposition\n" + full + "--- jvm\n" + all.transcript());
        }
        System.err.println(failures.isEmpty() ? "PASS" : "FAILED:\n  " + String.join("\n  ", failures));
        System.exit(failures.isEmpty() ? 0 : 1);
    }

    static String scrape(String url) throws IOException, InterruptedException {
        HttpResponse<String> r = HttpClient.newHttpClient().send(
                HttpRequest.newBuilder(URI.create(url)).timeout(Duration.ofSeconds(10)).build(),
                HttpResponse.BodyHandlers.ofString());
        if (r.statusCode() != 200) throw new IOException(url + " answered " + r.statusCode());
        return r.body();
    }

    private static void lint(String promtool, String what, String exposition, List<String> failures) throws Exception {
        Process p = new ProcessBuilder(promtool, "check", "metrics").redirectErrorStream(true).start();
        p.getOutputStream().write(exposition.getBytes(StandardCharsets.UTF_8));
        p.getOutputStream().close();
        String said = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        if (!p.waitFor(30, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            failures.add("promtool did not finish (" + what + ")");
        } else if (p.exitValue() != 0 || !said.isBlank()) {
            failures.add("promtool check metrics (" + what + ") exited " + p.exitValue() + ":\n" + said);
        } else {
            System.err.println("promtool check metrics: clean (" + what + ", " + exposition.lines().count() + " lines)");
        }
    }
}
