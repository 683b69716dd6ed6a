package driver;

import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import launcher.Check;
import launcher.ChildProcess;
import launcher.Jvm;
import launcher.Result;

/**
 * Where the endpoint listens: loopback by default, another address only when the option names
 * it, any free port for 0; a port in use or an address that is not this machine's costs the
 * endpoint and nothing else: the start-up line says so, and the application runs profiled. In
 * every case the application ends when its input does: the endpoint's threads are daemons. A
 * shorthand address is refused with the forms accepted. The IPv4 wildcard takes IPv4 alone, the
 * IPv6 one both families.
 */
final class AddressTest {
    private AddressTest() {}

    /**
     * One start: the option's value, the URL it must serve at (null: serves nothing to check
     * while running) and the start-up line's part for the endpoint, a pattern.
     */
    record Case(String name, String address, String url, String part) {}

    static void run(Check check) throws Exception {
        try (App first = App.start("")) {
            int port = App.freePort();
            List<Case> cases = List.of(
                new Case("the default host", Integer.toString(port), "http://127.0.0.1:" + port + "/metrics",
                        "Prometheus http://127\\.0\\.0\\.1:" + port + "/metrics"),
                new Case("a host name", "localhost:" + port, "http://127.0.0.1:" + port + "/metrics",
                        "Prometheus http://127\\.0\\.0\\.1:" + port + "/metrics"),
                new Case("IPv6 loopback", "[::1]:" + port, "http://[::1]:" + port + "/metrics",
                        "Prometheus http://\\[::1\\]:" + port + "/metrics"),
                new Case("any free port", "0", null, "Prometheus http://127\\.0\\.0\\.1:[1-9]\\d*/metrics"),
                new Case("a port in use", first.target, null,
                        "no Prometheus endpoint on " + Pattern.quote(first.target) + " \\(Address already in use\\)"),
                new Case("an address not on this machine", "192.0.2.1:" + port, null,
                        "no Prometheus endpoint on 192\\.0\\.2\\.1:" + port + " \\(Cannot assign requested address\\)"));
            // One at a time: the cases that serve share the port.
            for (Case c : cases) {
                if (c.address().startsWith("[::1]") && !ipv6Loopback()) {
                    Check.report("skipped " + c.name() + ": this machine has no IPv6 loopback");
                    continue;
                }
                one(check, c);
            }
            for (String shorthand : List.of("0:" + port, "[0]:" + port, "[::0]:" + port, "127.1:" + port)) shorthand(check, shorthand, port);
            if (ipv6Loopback()) {
                wildcard(check, "0.0.0.0", port, true, false);
                wildcard(check, "[::]", port, true, true);
            } else {
                Check.report("skipped the wildcards' families: this machine has no IPv6 loopback");
            }
            withoutHttpServer(check);
        }
    }

    /** A shorthand for an address (every interface, or another address) is refused: nothing listens, the profiler stays off. */
    private static void shorthand(Check check, String address, int port) throws Exception {
        String what = "a shorthand refused (prometheus=" + address + ")";
        List<String> problems = new ArrayList<>();
        Result r;
        try (App app = App.start("stats=monitor,prometheus=" + address)) {
            try (java.net.Socket s = new java.net.Socket()) {
                s.connect(new java.net.InetSocketAddress("127.0.0.1", port), 2000);
                problems.add("something listens on port " + port);
            } catch (IOException expected) {
                // refused: nothing listens
            }
            r = app.finish();
        }
        String line = "jvmprof-agent: bad option \"prometheus=" + address + "\": prometheus is [HOST:]PORT";
        if (r.stderr().size() != 1 || !r.stderr().get(0).startsWith(line)
                || !r.stderr().get(0).endsWith("every interface only as 0.0.0.0:PORT or [::]:PORT; the profiler stays off")) {
            problems.add("standard error is not the one line refusing it with the accepted forms: " + r.stderr());
        }
        Check.report((problems.isEmpty() ? "ok   " : "FAIL ") + what);
        for (String p : problems) check.fail(what + ": " + p);
    }

    /** A wildcard takes its own family: 0.0.0.0 answers on 127.0.0.1 and refuses [::1]; [::] answers on both. */
    private static void wildcard(Check check, String host, int port, boolean v4, boolean v6) throws Exception {
        String what = "prometheus=" + host + ":" + port + " answers IPv4 " + (v4 ? "yes" : "no") + ", IPv6 " + (v6 ? "yes" : "no");
        List<String> problems = new ArrayList<>();
        try (App app = App.start("stats=monitor,prometheus=" + host + ":" + port)) {
            for (String loopback : List.of("127.0.0.1", "[::1]")) {
                boolean expect = loopback.startsWith("[") ? v6 : v4;
                boolean answered;
                try {
                    answered = LintTest.scrape("http://" + loopback + ":" + port + "/metrics").contains("\njvmprof_monitor_waits_total ");
                } catch (IOException e) {
                    answered = false;
                }
                if (answered != expect) problems.add(loopback + (answered ? " answered" : " not answered"));
            }
            Result r = app.finish();
            if (!r.clean()) problems.add("the application " + r.problem());
        }
        Check.report((problems.isEmpty() ? "ok   " : "FAIL ") + what + (problems.isEmpty() ? "" : ": " + problems));
        for (String p : problems) check.fail(what + ": " + p);
    }

    /** A runtime linked without jdk.httpserver: the endpoint needs java.base alone, and serves. */
    private static void withoutHttpServer(Check check) throws Exception {
        String what = "a runtime without jdk.httpserver";
        Path dir = Files.createTempDirectory("jvmprof-runtime-");
        Path image = dir.resolve("image");
        try {
            Process jlink = new ProcessBuilder(Jvm.java().resolveSibling("jlink").toString(), "--add-modules",
                    "java.base,java.instrument,java.management", "--output", image.toString()).redirectErrorStream(true).start();
            String said = new String(jlink.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            if (jlink.waitFor() != 0) {
                Check.report("skipped " + what + ": jlink cannot link one here (" + said.strip() + ")");
                return;
            }
            List<String> cmd = new ArrayList<>(List.of(image.resolve("bin").resolve("java").toString(), "-Xmx64m"));
            if (Jvm.FEATURE >= 22) cmd.add("--enable-native-access=ALL-UNNAMED");
            cmd.addAll(List.of(Jvm.agentFlag(), "-javaagent:" + Jvm.companionJar() + "=stats=monitor,prometheus=0",
                    "-cp", Jvm.classPath(), "promapp.PromApp"));
            ChildProcess child = ChildProcess.start(cmd, Map.of(), null, Integer.MAX_VALUE);
            child.send("waits 20 2");
            String waited = child.await("promapp: waited", Duration.ofSeconds(30));
            Result r = child.finish(Duration.ofSeconds(30));
            List<String> problems = new ArrayList<>();
            if (waited == null || !r.clean()) problems.add("the application did not run to its end: " + r.problem());
            Pattern line = Pattern.compile("^jvmprof-agent: profiling MonitorWaits, MonitorWaitTime; MXBean [^;]+;"
                    + " Prometheus http://127\\.0\\.0\\.1:[1-9]\\d*/metrics; version \\S+$");
            if (r.stderr().size() != 1 || !line.matcher(r.stderr().get(0)).matches()) {
                problems.add("standard error is not the one start-up line " + line + ": " + r.stderr());
            }
            Check.report((problems.isEmpty() ? "ok   " : "FAIL ") + what);
            for (String p : problems) check.fail(what + ": " + p);
            if (!problems.isEmpty()) System.err.println(r.transcript());
        } finally {
            try (Stream<Path> files = Files.walk(dir)) {
                files.sorted(Comparator.reverseOrder()).forEach(f -> f.toFile().delete());
            }
        }
    }

    private static boolean ipv6Loopback() {
        try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getByName("::1"))) {
            return s.isBound();
        } catch (IOException e) {
            return false;
        }
    }

    private static void one(Check check, Case c) throws Exception {
        String what = c.name() + " (prometheus=" + c.address() + ")";
        List<String> problems = new ArrayList<>();
        Result r;
        try (App app = App.start("stats=monitor,prometheus=" + c.address())) {
            if (c.url() != null && !LintTest.scrape(c.url()).contains("\njvmprof_monitor_waits_total ")) {
                problems.add("no wait count at " + c.url());
            }
            app.ask("waits 20 2", "waited", 30);
            ScrapeTest.Reading reading = ScrapeTest.Reading.of(app.ask("count", "count", 30));
            if (reading.waits() < 20) problems.add("the profiler counted " + reading.waits() + " waits, not at least 20");
            r = app.finish();
        }
        if (!r.clean()) problems.add("the application " + r.problem() + " when its input closed");
        Pattern line = Pattern.compile("^jvmprof-agent: profiling MonitorWaits, MonitorWaitTime; MXBean [^;]+; "
                + c.part() + "; version \\S+$");
        if (r.stderr().size() != 1 || !line.matcher(r.stderr().get(0)).matches()) {
            problems.add("standard error is not the one start-up line " + line + ": " + r.stderr());
        }
        Check.report((problems.isEmpty() ? "ok   " : "FAIL ") + what);
        for (String p : problems) check.fail(what + ": " + p);
        if (!problems.isEmpty()) System.err.println(r.transcript());
    }
}
