package tomcat;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.URI;
import java.net.http.HttpClient;
import java.net.http.HttpRequest;
import java.net.http.HttpResponse;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import launcher.Check;
import launcher.ChildProcess;
import launcher.GcLog;
import launcher.Jvm;
import launcher.Result;
import launcher.Suite;

/**
 * Debian's Tomcat 10 under the agent and the companion: started with its own catalina.sh on a
 * free loopback port, with a CATALINA_BASE of this test's own and the webapp of this test
 * (allocation, counted waits, short threads, proxy classes in fresh class loaders, a monitor that
 * requests queue for, and the JSP compiles of its first requests), driven by wrk for a few seconds, and stopped by its process
 * id. Over the load, the agent's counts (read through the MXBean inside the server) are held to
 * the server's own accounting: the collection pairs in its gc log, ThreadMXBean (threads, and
 * the live threads' blocked monitor enters), and the webapp's count of its own waits.
 *
 * <p>Usage: {@code TomcatTest <test>}, with the properties {@code jvmprof.tomcat.home} (the
 * CATALINA_HOME), {@code jvmprof.tomcat.webapp} (the webapp's folder) and
 * {@code jvmprof.tomcat.seconds} (the load's length), besides those {@link Jvm} reads.
 */
public final class TomcatTest {
    static final String P = "OrvandaleJvmProfiler> ";
    static final Duration READY = Duration.ofSeconds(60);
    static final Duration STOP = Duration.ofSeconds(30);
    static final int ROUNDS = 4;
    static final String METADATA = "Metadata GC Threshold";
    // wrk's threads each go round the pages in turn.
    static final String LOAD_SCRIPT = """
            local paths = {"/load/alloc.jsp", "/load/wait.jsp", "/load/threads.jsp", "/load/classes.jsp", "/load/contend.jsp"}
            local i = 0
            request = function()
              i = i + 1
              return wrk.format("GET", paths[(i % #paths) + 1])
            end
            """;
    // The contention round: the page whose requests queue for one monitor alone, so that no
    // thread ends during it and takes its blocked count out of ThreadInfo's reach.
    static final String CONTEND_SCRIPT = """
            request = function()
              return wrk.format("GET", "/load/contend.jsp")
            end
            """;

    private static final Check check = new Check("tomcat");
    private static final HttpClient http = HttpClient.newBuilder().connectTimeout(Duration.ofSeconds(5)).build();

    public static void main(String[] args) throws Exception {
        new Suite().test("counts-match-the-servers-own-accounting", TomcatTest::run).run(args);
    }

    private static void run() throws Exception {
        Path home = Path.of(System.getProperty("jvmprof.tomcat.home", "/usr/share/tomcat10"));
        Path webapp = Path.of(System.getProperty("jvmprof.tomcat.webapp"));
        int seconds = Integer.getInteger("jvmprof.tomcat.seconds", 5);
        if (!Files.isExecutable(home.resolve("bin/catalina.sh"))) Check.skip("no Tomcat at " + home + " (Debian's tomcat10)");
        Path wrk = onPath("wrk");
        if (wrk == null) Check.skip("no wrk on the path (Debian's wrk)");
        Path base = Files.createTempDirectory("jvmprof-tomcat");
        try {
            serve(home, webapp, base, wrk, seconds);
        } finally {
            deleteTree(base);
        }
        check.exit();
    }

    private static void serve(Path home, Path webapp, Path base, Path wrk, int seconds) throws Exception {
        Path gcLog = base.resolve("logs/gc.log");
        Server server = null;
        // A port found free can be taken before Tomcat binds it: then try another.
        for (int attempt = 0; attempt < 3 && server == null; attempt++) {
            server = Server.start(home, webapp, base, freeLoopbackPort(), gcLog);
        }
        if (server == null) {
            check.fail("Tomcat did not start");
            return;
        }
        // Should this launcher be ended early, the server goes with it.
        long pid = server.child.pid();
        Thread kill = new Thread(() -> ProcessHandle.of(pid).ifPresent(ProcessHandle::destroyForcibly));
        Runtime.getRuntime().addShutdownHook(kill);
        Result stopped;
        Map<String, Long> before;
        Map<String, Long> after;
        Map<String, Long> contended;
        Map<String, Long> parks;
        try {
            before = server.stats();
            // Rounds of load until the classes the webapp loads have started a collection for the
            // metadata threshold, the pause HotSpot reports with nested events.
            for (int round = 1; round <= ROUNDS; round++) {
                load(wrk, server.port, seconds, base);
                List<String> lines = new GcLog(gcLog).lines();
                if (GcLog.window(lines, before.get("gclog.lines").intValue(), lines.size()).pauses(METADATA) > 0) break;
            }
            after = server.stats();
            load(wrk, server.port, Math.min(seconds, 3), base, CONTEND_SCRIPT);
            contended = server.stats();
            // The parks of a round of the mixed load against Flight Recorder's in the same window.
            server.values("/load/parks.jsp?do=start");
            load(wrk, server.port, Math.min(seconds, 3), base);
            parks = server.values("/load/parks.jsp?do=stop");
        } finally {
            System.err.println("stopping Tomcat by its process id " + pid);
            stopped = server.child.stop(STOP);
            Runtime.getRuntime().removeShutdownHook(kill);
        }
        judge(before, after, GcLog.window(new GcLog(gcLog).lines(), before.get("gclog.lines").intValue(),
                after.get("gclog.lines").intValue()));
        judgeContention(after, contended);
        judgeParks(parks);
        judgeEnd(stopped);
    }

    /** The server under test: its process, port and the page that reads its accounting. */
    record Server(ChildProcess child, int port) {
        static Server start(Path home, Path webapp, Path base, int port, Path gcLog) throws Exception {
            makeBase(home, webapp, base, port);
            List<String> opts = new ArrayList<>(List.of("-Xmx256m", "-XX:+UseG1GC", Jvm.agentFlag(),
                    "-javaagent:" + Jvm.companionJar(), GcLog.flag(gcLog), "-Djvmprof.test.gclog=" + gcLog));
            if (Jvm.FEATURE >= 22) opts.add("--enable-native-access=ALL-UNNAMED");
            Map<String, String> env = new LinkedHashMap<>();
            env.put("CATALINA_HOME", home.toString());
            env.put("CATALINA_BASE", base.toString());
            env.put("JAVA_HOME", System.getProperty("java.home"));
            env.put("CATALINA_OPTS", String.join(" ", opts));
            env.put("JAVA_OPTS", "");
            // "run" keeps Tomcat in the foreground, and catalina.sh execs the JVM: its pid is the server's.
            ChildProcess child = ChildProcess.start(List.of(home.resolve("bin/catalina.sh").toString(), "run"), env, base, Integer.MAX_VALUE);
            Server s = new Server(child, port);
            if (s.ready()) return s;
            Result r = child.stop(STOP);
            System.err.println("Tomcat did not answer on port " + port + ":\n" + r.transcript());
            return null;
        }

        /** Whether the stats page answers within READY, while the server lives; its first request compiles it. */
        boolean ready() throws InterruptedException {
            long deadline = System.nanoTime() + READY.toNanos();
            while (System.nanoTime() < deadline && child.isAlive()) {
                try {
                    if (get("/load/stats.jsp").statusCode() == 200) return true;
                } catch (IOException e) {
                    // not listening yet
                }
                Thread.sleep(200);
            }
            return false;
        }

        HttpResponse<String> get(String path) throws IOException, InterruptedException {
            HttpRequest request = HttpRequest.newBuilder(URI.create("http://127.0.0.1:" + port + path))
                    .timeout(Duration.ofSeconds(30)).build();
            return http.send(request, HttpResponse.BodyHandlers.ofString());
        }

        /** The stats page: the profiler's values and the JVM's own, read together when nothing moves. */
        Map<String, Long> stats() throws IOException, InterruptedException {
            return values("/load/stats.jsp");
        }

        /** A page's name=value lines. */
        Map<String, Long> values(String page) throws IOException, InterruptedException {
            HttpResponse<String> r = get(page);
            if (r.statusCode() != 200) throw new IllegalStateException(page + " answered " + r.statusCode() + ":\n" + r.body());
            Map<String, Long> values = new LinkedHashMap<>();
            for (String line : r.body().split("\n")) {
                int eq = line.indexOf('=');
                if (eq > 0) values.put(line.substring(0, eq), Long.parseLong(line.substring(eq + 1).trim()));
            }
            Check.report("stats " + values);
            return values;
        }
    }

    /** A CATALINA_BASE: Debian's configuration files, a server.xml of this test's own, and the webapp as "load". */
    static void makeBase(Path home, Path webapp, Path base, int port) throws IOException {
        deleteTree(base);
        for (String dir : List.of("conf", "logs", "temp", "work", "webapps/load")) Files.createDirectories(base.resolve(dir));
        for (String file : List.of("web.xml", "logging.properties", "catalina.properties", "context.xml")) {
            Files.copy(home.resolve("etc").resolve(file), base.resolve("conf").resolve(file));
        }
        // No shutdown port (the test stops the server by its pid); one connector, on loopback.
        Files.writeString(base.resolve("conf/server.xml"), """
                <?xml version="1.0" encoding="UTF-8"?>
                <Server port="-1" shutdown="SHUTDOWN">
                  <Service name="Catalina">
                    <Connector address="127.0.0.1" port="%d" protocol="HTTP/1.1" connectionTimeout="20000"/>
                    <Engine name="Catalina" defaultHost="localhost">
                      <Host name="localhost" appBase="webapps" unpackWARs="false" autoDeploy="false"/>
                    </Engine>
                  </Service>
                </Server>
                """.formatted(port));
        try (Stream<Path> files = Files.list(webapp)) {
            for (Path f : files.toList()) Files.copy(f, base.resolve("webapps/load").resolve(f.getFileName()));
        }
    }

    /** wrk on the pages for the given seconds. */
    private static void load(Path wrk, int port, int seconds, Path base) throws Exception {
        load(wrk, port, seconds, base, LOAD_SCRIPT);
    }

    private static void load(Path wrk, int port, int seconds, Path base, String lua) throws Exception {
        Path script = base.resolve("load.lua");
        Files.writeString(script, lua);
        Result r = ChildProcess.start(List.of(wrk.toString(), "-t2", "-c4", "-d" + seconds + "s", "--timeout", "10s",
                "-s", script.toString(), "http://127.0.0.1:" + port), Map.of(), null, Integer.MAX_VALUE)
                .finish(Duration.ofSeconds(seconds + 30L));
        String out = String.join("\n", r.stdout());
        System.err.println(out.indent(4));
        check.that(r.clean(), "wrk " + r.problem() + "\n" + r.transcript());
        check.that(!out.contains("Non-2xx"), "every page answered with success");
        Matcher m = Pattern.compile("(\\d+) requests in").matcher(out);
        check.that(m.find() && Long.parseLong(m.group(1)) >= 4, "wrk made requests");
    }

    private static void judge(Map<String, Long> a, Map<String, Long> b, GcLog.Window gc) {
        Map<String, Long> d = new LinkedHashMap<>();
        b.forEach((k, v) -> d.put(k, v - a.get(k)));
        long pairs = gc.pairs();
        Check.report("over the load: " + d);
        Check.report(String.format("gc log: %d pauses (%d for the metadata threshold), %d event pairs, pause time %.1f ms;"
                + " %s", gc.pauses(), gc.pauses(METADATA), pairs, gc.pauseMillis(), gc.summary()));
        Check.report(String.format("agent vs the server: collections %d vs %d, threads started %d vs %d, ended %d vs %d,"
                        + " waits %d vs %d (+ at most %d by the JVM's reference threads)",
                d.get("GcCount"), pairs, d.get("ThreadsStarted"), d.get("jvm.threadsStarted"), d.get("ThreadsEnded"),
                d.get("jvm.threadsStarted") - d.get("jvm.liveThreads"), d.get("MonitorWaits"), d.get("webapp.waits"),
                d.get("jvm.referenceThreadWaits")));

        check.that(gc.pauses() > 0 && gc.pauses(METADATA) > 0,
                "the load made collections, one of them for the metadata threshold");
        check.equal(pairs, d.get("GcCount"), "collections vs the server's gc log");
        check.equal(pairs, d.get("GcInterval.count"), "interval samples vs the server's gc log");
        check.equal(pairs, d.get("GcDuration.count"), "duration samples vs the server's gc log");
        long total = d.get("GcDuration.total");
        check.that(total >= Math.floor(gc.pauseMillis()) - pairs && total <= Math.ceil(gc.safepointMillis()) + pairs,
                String.format("duration total %d ms outside the log's pauses %.1f ms and safepoints %.1f ms (+/- 1 ms per pause)",
                        total, gc.pauseMillis(), gc.safepointMillis()));

        check.that(d.get("jvm.threadsStarted") >= 4, "the load started threads");
        check.equal(d.get("jvm.threadsStarted"), d.get("ThreadsStarted"), "threads started vs ThreadMXBean");
        check.equal(d.get("jvm.threadsStarted") - d.get("jvm.liveThreads"), d.get("ThreadsEnded"),
                "threads ended vs ThreadMXBean (started less the change in live threads)");

        long waits = d.get("webapp.waits");
        long foreign = d.get("jvm.referenceThreadWaits");
        check.that(waits >= 3, "the load waited");
        for (String stat : List.of("MonitorWaits", "MonitorWaitTime.count")) {
            long n = d.get(stat);
            check.that(n >= waits && n <= waits + foreign, stat + " " + n + " vs the webapp's " + waits
                    + " waits (+ at most " + foreign + " by the JVM's reference threads)");
        }
        // Over the mixed load, threads that ended took their blocked counts out of ThreadInfo's reach:
        // shown, not compared.
        Check.report("mixed load: contended enters: agent " + d.get("MonitorContendedEnters") + ", the live threads'"
                + " blocked count " + d.get("jvm.blockedCount"));
    }

    // The contention round against the blocked counts of the server's threads, which all live through it.
    private static void judgeContention(Map<String, Long> a, Map<String, Long> b) {
        long blocked = b.get("jvm.blockedCount") - a.get("jvm.blockedCount");
        long contended = b.get("MonitorContendedEnters") - a.get("MonitorContendedEnters");
        long lockClass = b.get("contended.lockClass") - a.get("contended.lockClass");
        Check.report("contention round: contended enters: agent " + contended + " vs ThreadInfo blocked " + blocked
                + "; the page's lock class " + lockClass + "; threads started " + (b.get("jvm.threadsStarted")
                - a.get("jvm.threadsStarted")));
        check.that(blocked >= 50, "the load made threads block on monitors: " + blocked);
        check.within(Math.max(5, blocked / 50), blocked, contended, "contended enters vs ThreadInfo's blocked count");
        check.that(lockClass > 0 && lockClass <= contended, "the page's lock class is in the contended classes with its own enters");
    }

    // Each blocker class with 100 or more parks, and the total, within 1 % + 5 of Flight Recorder's.
    private static void judgeParks(Map<String, Long> p) {
        long jfr = p.getOrDefault("jfr.total", 0L);
        long agent = p.getOrDefault("agent.total", 0L);
        Check.report("parks round: agent " + agent + " vs Flight Recorder " + jfr + " (and " + p.get("jfr.own")
                + " of the companion's own threads, which the agent leaves out)");
        check.that(jfr >= 1000, "the load parked: " + jfr);
        check.within(jfr / 100 + 5, jfr, agent, "parks vs Flight Recorder's jdk.ThreadPark");
        for (Map.Entry<String, Long> e : p.entrySet()) {
            if (!e.getKey().startsWith("jfr.") || e.getKey().equals("jfr.total") || e.getKey().equals("jfr.own")) continue;
            String name = e.getKey().substring(4);
            long mine = p.getOrDefault("agent." + name, 0L);
            Check.report(String.format("  %-70s JFR %8d  agent %8d", name, e.getValue(), mine));
            if (e.getValue() >= 100) check.within(e.getValue() / 100 + 5, e.getValue(), mine, name + ": parks vs Flight Recorder's");
        }
    }

    private static void judgeEnd(Result r) {
        System.err.println(r.stderr().stream().filter(l -> !l.contains(" INFO ")).reduce("server stderr, less INFO lines:",
                (x, y) -> x + "\n    " + y));
        check.that(!r.timedOut(), "Tomcat ended on SIGTERM within " + STOP.toSeconds() + " s");
        check.that(!r.crashed(), "the server JVM reported no fatal error");
        List<String> agentLines = r.stdout().stream().filter(l -> l.startsWith(P)).toList();
        check.that(agentLines.equals(List.of(P + "Initializing..", P + "Initializing done!")),
                "the agent wrote its two start-up lines and nothing else (debug off): " + agentLines);
        check.that(r.stderr().stream().anyMatch(l -> l.startsWith("jvmprof-agent: profiling ")),
                "the companion's start-up line is on standard error");
        check.that(r.stderr().stream().noneMatch(l -> l.contains("WARNING: A restricted method")),
                "no restricted-method warning");
        Check.report("Tomcat exited with status " + r.exit() + " after SIGTERM");
    }

    private static int freeLoopbackPort() throws IOException {
        try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            return s.getLocalPort();
        }
    }

    private static Path onPath(String name) {
        for (String dir : System.getenv().getOrDefault("PATH", "").split(":")) {
            Path p = Path.of(dir.isEmpty() ? "." : dir, name);
            if (Files.isExecutable(p)) return p;
        }
        return null;
    }

    static void deleteTree(Path root) throws IOException {
        if (!Files.exists(root)) return;
        try (Stream<Path> all = Files.walk(root)) {
            all.sorted(Comparator.reverseOrder()).forEach(p -> {
                try {
                    Files.delete(p);
                } catch (IOException e) {
                    throw new UncheckedIOException(e);
                }
            });
        }
    }
}
