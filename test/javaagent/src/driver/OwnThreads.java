package driver;

import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import launcher.Check;
import launcher.ChildProcess;
import launcher.Jvm;
import launcher.Result;

/**
 * The companion's own work counts as nothing: the stock application, then an idle spell, run with
 * no output, with every output on (a report every 500 ms, a page every second, an endpoint scraped
 * throughout beside a client that stops half-way), and with the same outputs attached during the
 * spell and stopped by a second attach. After the work the collections must be the same in every
 * run (the waits and thread starts are partly the JVM's own, as the timing falls), and over the idle spell,
 * while the outputs work, none may move: no wait, thread, collection or contended monitor enter
 * of the companion's own, and no park (its threads are left out of the parks; the attached run's contended
 * enters and parks are reported only, see below).
 *
 * <p>A collection is the heap's answer to allocation, the companion's as much as the
 * application's: the runs get a young generation of 256 MB, which the companion's drawing and
 * scraping over the spell (a few MB) does not fill, so that a collection would come from
 * something the companion asked for itself.
 */
final class OwnThreads {
    private OwnThreads() {}

    static final long IDLE_MILLIS = 6_000;

    static void run(Check check) throws Exception {
        Path dir = Files.createTempDirectory("jvmprof-own-");
        try {
            int port;
            try (ServerSocket s = new ServerSocket(0)) {
                port = s.getLocalPort();
            }
            String outputs = "report=500ms,html=" + dir.resolve("page.html") + ",prometheus=127.0.0.1:" + port;
            List<String> none = counts(check, "no output", "report=off", -1, null);
            List<String> every = counts(check, "every output", outputs, port, null);
            Files.delete(dir.resolve("page.html"));
            List<String> attached = counts(check, "every output attached, then stopped", "report=off", port, outputs);
            if (none == null || every == null || attached == null) return;
            Check.report("no output:      " + none);
            Check.report("every output:   " + every);
            Check.report("attached ones:  " + attached);
            check.that(none.equals(every), "the counts differ with every output on: " + every + " against " + none);
            // The contended enters of the attached run are reported, not compared: the attaches
            // open and close the endpoint on the JVM's attach thread while the endpoint's thread
            // selects, and about one run in ten under load had one enter there, on a plain
            // java.lang.Object (the kind of lock the JDK's selector and channels keep).
            check.that(none.subList(0, 2).equals(attached.subList(0, 2)),
                    "the counts differ with the outputs attached: " + attached + " against " + none);
            check.that(Files.isRegularFile(dir.resolve("page.html")), "no page was written by the attached outputs");
        } finally {
            try (var files = Files.list(dir)) {
                for (Path f : files.toList()) Files.delete(f);
            }
            Files.delete(dir);
        }
    }

    /**
     * The counts after the work, the counts over the idle spell, and the contended enters over the
     * spell; null (and a failure) when the run went wrong.
     */
    private static List<String> counts(Check check, String what, String options, int port, String attach) throws Exception {
        // The JVM's attach listener from the start, as the JVM's own: an attach then starts no thread of the JVM's.
        ChildProcess child = new Jvm().flags("-Xmx512m", "-Xmn256m", "-XX:+StartAttachListener", Jvm.agentFlag(),
                Companion.companion(options)).start("probe.Probe", "idle", Long.toString(IDLE_MILLIS));
        String worked = child.await("probe: worked ", Duration.ofSeconds(60));
        long spell = System.nanoTime();
        if (attach != null && worked != null) attach(check, what, child.pid(), attach);
        int scrapes = 0;
        if (port > 0 && worked != null) {
            try (Socket stalled = new Socket()) {
                // A client that sends half a head and stops, beside the scrapes.
                stalled.connect(new InetSocketAddress("127.0.0.1", port), 5000);
                stalled.getOutputStream().write("GET /metrics HTTP/1.1\r\n".getBytes(StandardCharsets.ISO_8859_1));
                // Time left for the attach that stops the outputs, before the spell ends.
                long end = spell + Duration.ofMillis(IDLE_MILLIS - (attach != null ? 2500 : 1000)).toNanos();
                while (System.nanoTime() < end) {
                    if (scrape(port)) scrapes++;
                    Thread.sleep(100);
                }
            }
        }
        if (attach != null && worked != null) attach(check, what, child.pid(), "report=off,html=off,prometheus=off");
        String idled = child.await("probe: idled ", Duration.ofSeconds(60));
        Result r = child.finish(Duration.ofSeconds(30));
        check.that(r.clean(), what + ": the JVM " + r.problem());
        if (worked == null || idled == null) {
            check.fail(what + ": the probe did not print its counts:\n" + r.transcript());
            return null;
        }
        if (port > 0) check.that(scrapes >= 10, what + ": only " + scrapes + " scrapes answered");
        // Which monitors' classes the run's contended enters were on, for a count that moved.
        r.stdout().stream().filter(l -> l.startsWith("probe: contended ")).forEach(l -> Check.report(what + ": " + l));
        // After the work, the collections: the waits, the threads and the contended enters are the
        // JVM's and the application's too, as the timing falls (on JDK 17 the cleaner thread waits again after the application's
        // collections, or not; on a loaded machine the runs' thread starts differed by one). Over
        // the idle spell, while the outputs work, every count must stay as it was.
        Map<String, Long> before = counts(worked);
        Map<String, Long> after = counts(idled);
        StringBuilder work = new StringBuilder("after the work:");
        StringBuilder idle = new StringBuilder("over the spell:");
        // The companion's threads park between ticks by design, and are left out of the parks.
        StringBuilder contended = new StringBuilder("contended and parked over the spell:");
        List<String> contention = List.of("21", "22", "23", "24", "25", "26");
        for (String id : before.keySet()) {
            if (!List.of("17", "18", "19", "20").contains(id) && !contention.contains(id)) {
                work.append(' ').append(id).append('=').append(before.get(id));
            }
            (contention.contains(id) ? contended : idle).append(' ').append(id).append("+").append(after.get(id) - before.get(id));
        }
        return List.of(work.toString(), idle.toString(), contended.toString());
    }

    /** "probe: ... api 11=3 12=3:t:s ..." as counts by identifier, a time statistic's by its samples. */
    private static Map<String, Long> counts(String line) {
        Map<String, Long> counts = new LinkedHashMap<>();
        for (String item : line.substring(line.indexOf("api ") + 4).split(" ")) {
            String[] kv = item.split("=");
            counts.put(kv[0], Long.parseLong(kv[1].split(":")[0]));
        }
        return counts;
    }

    private static void attach(Check check, String what, long pid, String options) throws Exception {
        Process tool = new ProcessBuilder(Jvm.java().toString(), "-jar", Jvm.companionJar().toString(), "attach",
                Long.toString(pid), options).redirectErrorStream(true).start();
        String said = new String(tool.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip();
        check.that(tool.waitFor() == 0, what + ": attach " + options + " failed: " + said);
    }

    private static boolean scrape(int port) {
        try (Socket s = new Socket()) {
            s.connect(new InetSocketAddress("127.0.0.1", port), 5000);
            s.setSoTimeout(5000);
            s.getOutputStream().write("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".getBytes(StandardCharsets.ISO_8859_1));
            String got = new String(s.getInputStream().readAllBytes(), StandardCharsets.ISO_8859_1);
            return got.startsWith("HTTP/1.1 200 ") && got.contains("jvmprof_");
        } catch (IOException e) {
            return false;
        }
    }
}
