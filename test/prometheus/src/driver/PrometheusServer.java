package driver;

import java.io.File;
import java.io.IOException;
import java.net.URI;
import java.net.URLEncoder;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

/**
 * A real Prometheus server (Debian's /usr/bin/prometheus) on loopback, scraping the given
 * targets every second, its storage in a temporary folder; stopped by its process id.
 */
final class PrometheusServer implements AutoCloseable {
    /** One series of an instant query: its labels and its value at the query's time. */
    record Sample(Map<String, String> labels, double time, String value) {
        double number() {
            return Double.parseDouble(value);
        }
    }

    private final Path folder;
    private final Process process;
    private final String base;
    private final HttpClient http = HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(5)).build();

    private PrometheusServer(Path folder, Process process, String base) {
        this.folder = folder;
        this.process = process;
        this.base = base;
    }

    /** Starts Prometheus with one job per target ("job name" to "127.0.0.1:port") and waits until it is ready. */
    static PrometheusServer start(Path binary, Map<String, String> targets) throws IOException, InterruptedException {
        return start(binary, targets, List.of());
    }

    /** The same with these command-line flags as well, such as {@code --enable-feature=native-histograms}. */
    static PrometheusServer start(Path binary, Map<String, String> targets, List<String> flags)
            throws IOException, InterruptedException {
        Path folder = Files.createTempDirectory("jvmprof-prometheus-");
        StringBuilder config = new StringBuilder("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                + "  evaluation_interval: 1s\nscrape_configs:\n");
        for (Map.Entry<String, String> t : targets.entrySet()) {
            config.append("  - job_name: ").append(t.getKey()).append('\n')
                  .append("    static_configs:\n      - targets: ['").append(t.getValue()).append("']\n");
        }
        Path file = folder.resolve("prometheus.yml");
        Files.writeString(file, config);
        // Prometheus cannot report a port it picked itself.
        int port = App.freePort();
        List<String> command = new ArrayList<>(List.of(binary.toString(), "--config.file=" + file,
                "--storage.tsdb.path=" + folder.resolve("data"), "--web.listen-address=127.0.0.1:" + port, "--log.level=warn"));
        command.addAll(flags);
        Process p = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(folder.resolve("prometheus.log").toFile()).start();
        PrometheusServer server = new PrometheusServer(folder, p, "http://127.0.0.1:" + port);
        try {
            server.awaitReady(30);
        } catch (IOException | RuntimeException e) {
            server.close();
            throw e;
        }
        return server;
    }

    private void awaitReady(long seconds) throws IOException, InterruptedException {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (System.nanoTime() < end) {
            if (!process.isAlive()) throw new IOException("prometheus exited with " + process.exitValue() + ":\n" + log());
            try {
                if (get("/-/ready").statusCode() == 200) return;
            } catch (IOException e) {
                // not listening yet
            }
            Thread.sleep(200);
        }
        throw new IOException("prometheus not ready within " + seconds + " s:\n" + log());
    }

    String log() {
        try {
            return Files.readString(folder.resolve("prometheus.log"));
        } catch (IOException e) {
            return "(no log: " + e + ")";
        }
    }

    private HttpResponse<String> get(String pathAndQuery) throws IOException, InterruptedException {
        HttpRequest r = HttpRequest.newBuilder(URI.create(base + pathAndQuery)).timeout(Duration.ofSeconds(10)).build();
        return http.send(r, HttpResponse.BodyHandlers.ofString());
    }

    /** The raw JSON of /api/v1/query for this expression, evaluated at {@code time} (Unix seconds; NaN for now). */
    String queryJson(String promql, double time) throws IOException, InterruptedException {
        String q = "/api/v1/query?query=" + URLEncoder.encode(promql, StandardCharsets.UTF_8)
                + (Double.isNaN(time) ? "" : "&time=" + String.format(java.util.Locale.ROOT, "%.3f", time));
        HttpResponse<String> r = get(q);
        if (r.statusCode() != 200 || !r.body().contains("\"status\":\"success\"")) {
            throw new IOException("query " + promql + " failed: " + r.statusCode() + " " + r.body());
        }
        return r.body();
    }

    private static final Pattern VECTOR_ITEM = Pattern.compile("\\{\"metric\":\\{([^}]*)\\},\"value\":\\[([0-9.eE+-]+),\"([^\"]*)\"\\]\\}");
    private static final Pattern MATRIX_ITEM = Pattern.compile("\\{\"metric\":\\{([^}]*)\\},\"values\":\\[((?:\\[[^\\]]*\\],?)*)\\]\\}");
    private static final Pattern PAIR = Pattern.compile("\\[([0-9.eE+-]+),\"([^\"]*)\"\\]");
    private static final Pattern LABEL = Pattern.compile("\"([^\"]+)\":\"([^\"]*)\"");

    /** An instant vector query's series. */
    List<Sample> query(String promql, double time) throws IOException, InterruptedException {
        List<Sample> result = new ArrayList<>();
        Matcher m = VECTOR_ITEM.matcher(queryJson(promql, time));
        while (m.find()) result.add(new Sample(labels(m.group(1)), Double.parseDouble(m.group(2)), m.group(3)));
        return result;
    }

    /** The value of an expression that yields one series; IllegalStateException for any other number. */
    double single(String promql, double time) throws IOException, InterruptedException {
        List<Sample> r = query(promql, time);
        if (r.size() != 1) throw new IllegalStateException(promql + " gave " + r.size() + " series: " + queryJson(promql, time));
        return r.get(0).number();
    }

    /** The raw samples of a range selector ({@code metric{...}[30s]}), oldest first, of its one series. */
    List<Sample> samples(String rangeSelector, double time) throws IOException, InterruptedException {
        List<Sample> result = new ArrayList<>();
        Matcher m = MATRIX_ITEM.matcher(queryJson(rangeSelector, time));
        if (m.find()) {
            Map<String, String> labels = labels(m.group(1));
            Matcher p = PAIR.matcher(m.group(2));
            while (p.find()) result.add(new Sample(labels, Double.parseDouble(p.group(1)), p.group(2)));
        }
        return result;
    }

    private static Map<String, String> labels(String text) {
        Map<String, String> labels = new LinkedHashMap<>();
        Matcher l = LABEL.matcher(text);
        while (l.find()) labels.put(l.group(1), l.group(2));
        return labels;
    }

    /** SIGTERM to its pid, then SIGKILL if it has not gone within 10 s; the folder is removed. */
    @Override
    public void close() throws IOException {
        process.destroy();
        try {
            if (!process.waitFor(10, TimeUnit.SECONDS)) {
                process.destroyForcibly();
                process.waitFor();
            }
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
        try (Stream<Path> files = Files.walk(folder)) {
            files.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
        }
    }
}
