package driver;

import java.io.IOException;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.concurrent.TimeUnit;
import launcher.Check;

/**
 * {@code promtool check metrics} over the exposition of a JVM with every statistic on and every
 * family filled (collections, threads, waits), and of one with nothing on but who is speaking.
 * promtool must accept both and say nothing.
 */
final class LintTest {
    static final List<String> FAMILIES = List.of("jvmprof_gc_pauses_total", "jvmprof_gc_pause_seconds",
            "jvmprof_gc_interval_seconds", "jvmprof_threads_started_total", "jvmprof_threads_ended_total",
            "jvmprof_monitor_waits_total", "jvmprof_monitor_wait_seconds", "jvmprof_info", "process_start_time_seconds",
            "jvmprof_statistic_enabled");
    /** What is left with nothing on: who is speaking, and every statistic shown as off. */
    static final List<String> IDENTITY = List.of("jvmprof_info", "process_start_time_seconds", "jvmprof_statistic_enabled");

    static void run(Check check, Path promtool) throws Exception {
        try (App all = App.start("stats=all"); App none = App.start("stats=none")) {
            all.ask("waits 200 2", "waited", 60);
            all.ask("churn", "churned", 60);
            String full = scrape(all.metricsUrl());
            for (String f : FAMILIES) check.that(full.contains("# TYPE " + f + " "), "no family " + f + " in\n" + full);
            String empty = scrape(none.metricsUrl());
            List<String> types = empty.lines().filter(l -> l.startsWith("# TYPE ")).map(l -> l.split(" ")[2]).toList();
            check.that(types.equals(IDENTITY) && empty.contains("jvmprof_statistic_enabled{statistic=\"GcCount\"} 0\n")
                    && !empty.matches("(?s).*enabled\\{[^}]*\\} 1\n.*"),
                    "with nothing on, the exposition is not who is speaking alone, every statistic off:\n" + empty);
            lint(check, promtool, "every statistic on", full);
            lint(check, promtool, "nothing on", empty);
        }
    }

    static String scrape(String url) throws IOException, InterruptedException {
        HttpResponse<String> r = HttpClient.newHttpClient().send(
                HttpRequest.newBuilder(URI.create(url)).timeout(Duration.ofSeconds(10)).build(),
                HttpResponse.BodyHandlers.ofString());
        if (r.statusCode() != 200) throw new IOException(url + " answered " + r.statusCode());
        return r.body();
    }

    private static void lint(Check check, Path promtool, String what, String exposition) throws Exception {
        Process p = new ProcessBuilder(promtool.toString(), "check", "metrics").redirectErrorStream(true).start();
        p.getOutputStream().write(exposition.getBytes(StandardCharsets.UTF_8));
        p.getOutputStream().close();
        String said = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        if (!p.waitFor(30, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            check.fail("promtool did not finish (" + what + ")");
        } else if (p.exitValue() != 0 || !said.isBlank()) {
            check.fail("promtool check metrics (" + what + ") exited " + p.exitValue() + ":\n" + said + "\n" + exposition);
        } else {
            Check.report("promtool check metrics: clean (" + what + ", " + exposition.lines().count() + " lines)");
        }
    }
}
