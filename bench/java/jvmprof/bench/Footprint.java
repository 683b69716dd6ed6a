package jvmprof.bench;

import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.io.IOException;
import java.io.InputStream;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.net.HttpURLConnection;
import java.net.ServerSocket;
import java.net.URI;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import javax.management.MBeanAttributeInfo;
import javax.management.MBeanServer;
import javax.management.ObjectName;

/**
 * What the companion costs the JVM it runs in: an idle JVM (G1, -Xmx256m, a main that only
 * sleeps) with each output at a 1 s period, the bytes its threads allocate and the CPU they use
 * per second (ThreadMXBean), and the collections over the window with and without it. And the
 * readers: a snapshot of every statistic and a scrape, alone and with 16 readers at once, and
 * what those readers cost a thread that records events meanwhile.
 *
 * <pre>
 * Footprint idle --lib SO --api JAR --agent JAR [--jdks DIR,DIR] [--seconds 60] [--warmup 5]
 * Footprint readers --lib SO --api JAR --agent JAR [--jdks DIR,DIR] [--millis 2000] [--threads 16]
 * </pre>
 */
public final class Footprint {
    private Footprint() {}

    /** One idle run: the companion's options (null: no companion), and whether the driver scrapes and the app reads the MXBean. */
    record Config(String name, String options, boolean scrape, boolean mxbean) {}

    static final List<Config> CONFIGS = List.of(
            new Config("no companion", null, false, false),
            new Config("none (stats=all)", "stats=all", false, false),
            new Config("report=1s", "stats=all,report=1s", false, false),
            new Config("prometheus= scraped every second", "stats=all,prometheus=PORT", true, false),
            new Config("html= (page every second)", "stats=all,html=PAGE", false, false),
            new Config("MXBean read every second", "stats=all", false, true),
            new Config("report, prometheus, html", "stats=all,report=1s,prometheus=PORT,html=PAGE", true, false),
            new Config("all four", "stats=all,report=1s,prometheus=PORT,html=PAGE", true, true),
            // The same without the JVM's own work (27 to 31), whose every reading lists the threads.
            new Config("all four, without stats=jvm", "stats=gc+monitor+thread+object+contention,report=1s,"
                    + "prometheus=PORT,html=PAGE", true, true));

    public static void main(String[] args) throws Exception {
        if (args.length > 0 && args[0].equals("child-idle")) {
            Idle.main(Arrays.copyOfRange(args, 1, args.length));
            return;
        }
        if (args.length > 0 && args[0].equals("child-readers")) {
            Readers.main(Arrays.copyOfRange(args, 1, args.length));
            return;
        }
        Options o = Options.parse(args);
        if (o.mode.equals("idle")) idle(o);
        else if (o.mode.equals("readers")) readers(o);
        else throw new IllegalArgumentException("mode is idle or readers");
    }

    static final class Options {
        String mode;
        String lib;
        String api;
        String agent;
        List<String> jdks = List.of("/usr/lib/jvm/java-17-openjdk-amd64", "/usr/lib/jvm/temurin-25-jdk-amd64");
        int seconds = 60;
        int warmup = 5;
        int millis = 2000;
        int threads = 16;

        static Options parse(String[] args) {
            Options o = new Options();
            o.mode = args.length == 0 ? "" : args[0];
            for (int i = 1; i + 1 < args.length; i += 2) {
                String v = args[i + 1];
                switch (args[i]) {
                    case "--lib" -> o.lib = v;
                    case "--api" -> o.api = v;
                    case "--agent" -> o.agent = v;
                    case "--jdks" -> o.jdks = List.of(v.split(","));
                    case "--seconds" -> o.seconds = Integer.parseInt(v);
                    case "--warmup" -> o.warmup = Integer.parseInt(v);
                    case "--millis" -> o.millis = Integer.parseInt(v);
                    case "--threads" -> o.threads = Integer.parseInt(v);
                    default -> throw new IllegalArgumentException("unknown option " + args[i]);
                }
            }
            if (o.lib == null || o.api == null || o.agent == null) throw new IllegalArgumentException("--lib, --api and --agent are needed");
            return o;
        }

        String classPath() {
            String self = Path.of(Footprint.class.getProtectionDomain().getCodeSource().getLocation().getPath()).toString();
            return self + ":" + api;
        }
    }

    private static int freePort() throws IOException {
        try (ServerSocket s = new ServerSocket(0)) {
            return s.getLocalPort();
        }
    }

    // ---- idle ----------------------------------------------------------------------------------

    /** A child JVM under way: what it runs, where it writes, and the driver's scrapes of it. */
    private static final class Run {
        final String jdk;
        final Config config;
        final Process process;
        final Path result;
        final Path page;
        final String url;
        final AtomicLong scrapes = new AtomicLong();
        final AtomicLong scrapedBytes = new AtomicLong();

        Run(String jdk, Config config, Process process, Path result, Path page, String url) {
            this.jdk = jdk;
            this.config = config;
            this.process = process;
            this.result = result;
            this.page = page;
            this.url = url;
        }
    }

    private static void idle(Options o) throws Exception {
        Path dir = Files.createTempDirectory("jvmprof-footprint");
        List<Run> runs = new ArrayList<>();
        // Every run at once: idle JVMs, and each figure is of the run's own threads.
        for (String jdk : o.jdks) {
            for (Config c : CONFIGS) {
                int port = freePort();
                String tag = Path.of(jdk).getFileName() + "-" + runs.size();
                Path result = dir.resolve(tag + ".result");
                Path page = dir.resolve(tag + ".html");
                List<String> cmd = new ArrayList<>(List.of(jdk + "/bin/java", "-XX:+UseG1GC", "-Xmx256m",
                        "-agentpath:" + o.lib));
                if (c.options() != null) {
                    cmd.add("-javaagent:" + o.agent + "=" + c.options().replace("PORT", Integer.toString(port))
                            .replace("PAGE", page.toString()));
                }
                cmd.addAll(List.of("-cp", o.classPath(), Footprint.class.getName(), "child-idle",
                        Integer.toString(o.warmup), Integer.toString(o.seconds), Boolean.toString(c.mxbean()), result.toString()));
                Process p = new ProcessBuilder(cmd).redirectOutput(dir.resolve(tag + ".out").toFile())
                        .redirectError(dir.resolve(tag + ".err").toFile()).start();
                runs.add(new Run(jdk, c, p, result, page, c.scrape() ? "http://127.0.0.1:" + port + "/metrics" : null));
            }
        }
        AtomicBoolean done = new AtomicBoolean();
        Thread scraper = new Thread(() -> {
            while (!done.get()) {
                for (Run r : runs) {
                    if (r.url == null) continue;
                    try {
                        byte[] body = get(r.url);
                        r.scrapes.incrementAndGet();
                        r.scrapedBytes.addAndGet(body.length);
                    } catch (IOException e) {
                        // not up yet, or ending
                    }
                }
                try {
                    Thread.sleep(1000);
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "scraper");
        scraper.setDaemon(true);
        scraper.start();
        System.out.printf(Locale.ROOT, "Idle JVM (G1, -Xmx256m), every output at 1 s, %d s measured after %d s; per second of the companion's threads%n%n",
                o.seconds, o.warmup);
        System.out.println("| JDK | output | allocated KB/s | jvmprof-report KB/s | jvmprof-http KB/s | MXBean reader KB/s "
                + "| CPU % of a core | collections | written KB |");
        System.out.println("|---|---|---:|---:|---:|---:|---:|---:|---:|");
        for (Run r : runs) {
            r.process.waitFor();
            String line = Files.exists(r.result) ? Files.readString(r.result).trim() : "";
            if (line.isEmpty()) {
                System.out.printf("| %s | %s | failed (see %s) |%n", Path.of(r.jdk).getFileName(), r.config.name(), dir);
                continue;
            }
            String[] f = line.split(" ");
            double secs = Double.parseDouble(f[0]);
            long report = Long.parseLong(f[1]);
            long http = Long.parseLong(f[2]);
            long reader = Long.parseLong(f[3]);
            long cpuNanos = Long.parseLong(f[4]);
            long gcs = Long.parseLong(f[5]);
            long pageBytes = Files.exists(r.page) ? Files.size(r.page) : 0;
            String written = r.url != null && r.scrapes.get() > 0
                    ? String.format(Locale.ROOT, "%.1f /scrape", r.scrapedBytes.get() / 1024.0 / r.scrapes.get()) : "";
            if (pageBytes > 0) written += (written.isEmpty() ? "" : ", ") + String.format(Locale.ROOT, "%.1f page", pageBytes / 1024.0);
            System.out.printf(Locale.ROOT, "| %s | %s | %.1f | %.1f | %.1f | %.1f | %.3f | %d | %s |%n",
                    Path.of(r.jdk).getFileName(), r.config.name(), (report + http + reader) / 1024.0 / secs,
                    report / 1024.0 / secs, http / 1024.0 / secs, reader / 1024.0 / secs, cpuNanos / secs / 1e7, gcs, written);
        }
        done.set(true);
    }

    private static byte[] get(String url) throws IOException {
        HttpURLConnection c = (HttpURLConnection) URI.create(url).toURL().openConnection();
        c.setConnectTimeout(2000);
        c.setReadTimeout(5000);
        try (InputStream in = c.getInputStream()) {
            return in.readAllBytes();
        } finally {
            c.disconnect();
        }
    }

    /** The idle application: sleeps, and reports its companion's threads' bytes and CPU over the window. */
    static final class Idle {
        public static void main(String[] args) throws Exception {
            int warmup = Integer.parseInt(args[0]);
            int seconds = Integer.parseInt(args[1]);
            boolean mxbean = Boolean.parseBoolean(args[2]);
            Path result = Path.of(args[3]);
            Thread reader = null;
            if (mxbean) {
                reader = new Thread(Idle::readMXBean, "bench-mxbean-reader");
                reader.setDaemon(true);
                reader.start();
            }
            Thread.sleep(warmup * 1000L);
            com.sun.management.ThreadMXBean threads = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
            long[] ids = measuredThreads();
            long[] a0 = threads.getThreadAllocatedBytes(ids);
            long[] c0 = cpu(threads, ids);
            long g0 = collections();
            long t0 = System.nanoTime();
            Thread.sleep(seconds * 1000L);
            long[] a1 = threads.getThreadAllocatedBytes(ids);
            long[] c1 = cpu(threads, ids);
            long g1 = collections();
            double secs = (System.nanoTime() - t0) / 1e9;
            long report = 0;
            long http = 0;
            long mx = 0;
            long cpu = 0;
            for (int i = 0; i < ids.length; i++) {
                long bytes = Math.max(0, a1[i] - a0[i]);
                String name = nameOf(ids[i]);
                if (name.startsWith("jvmprof-report")) report += bytes;
                else if (name.startsWith("jvmprof-http")) http += bytes;
                else mx += bytes;
                cpu += Math.max(0, c1[i] - c0[i]);
            }
            Files.writeString(result, String.format(Locale.ROOT, "%.3f %d %d %d %d %d%n", secs, report, http, mx, cpu, g1 - g0));
            System.exit(0);
        }

        private static long[] measuredThreads() {
            List<Long> ids = new ArrayList<>();
            for (Thread t : Thread.getAllStackTraces().keySet()) {
                if (t.getName().startsWith("jvmprof-") || t.getName().equals("bench-mxbean-reader")) ids.add(t.getId());
            }
            return ids.stream().mapToLong(Long::longValue).toArray();
        }

        private static String nameOf(long id) {
            for (Thread t : Thread.getAllStackTraces().keySet()) {
                if (t.getId() == id) return t.getName();
            }
            return "";
        }

        private static long[] cpu(com.sun.management.ThreadMXBean threads, long[] ids) {
            long[] c = new long[ids.length];
            for (int i = 0; i < ids.length; i++) c[i] = threads.getThreadCpuTime(ids[i]);
            return c;
        }

        private static long collections() {
            long n = 0;
            for (GarbageCollectorMXBean gc : ManagementFactory.getGarbageCollectorMXBeans()) n += Math.max(0, gc.getCollectionCount());
            return n;
        }

        // Every attribute, once a second, as a JMX console polling the bean would.
        private static void readMXBean() {
            try {
                MBeanServer server = ManagementFactory.getPlatformMBeanServer();
                ObjectName name = new ObjectName("com.tarvik.ov.qrn.server.jvmpi:type=JvmProfiler");
                while (!server.isRegistered(name)) Thread.sleep(50);
                MBeanAttributeInfo[] infos = server.getMBeanInfo(name).getAttributes();
                String[] attributes = new String[infos.length];
                for (int i = 0; i < infos.length; i++) attributes[i] = infos[i].getName();
                while (true) {
                    server.getAttributes(name, attributes);
                    Thread.sleep(1000);
                }
            } catch (Exception e) {
                System.err.println("MXBean reader: " + e);
            }
        }
    }

    // ---- readers -------------------------------------------------------------------------------

    private static void readers(Options o) throws Exception {
        System.out.printf(Locale.ROOT, "Readers: each figure the median of 5 rounds of %d ms; %d readers at once in the second column%n%n",
                o.millis, o.threads);
        System.out.println("| JDK | read | 1 reader | " + o.threads + " readers | writer ns/event alone | writer ns/event with "
                + o.threads + " snapshot readers | with " + o.threads + " threads that only spin |");
        System.out.println("|---|---|---:|---:|---:|---:|---:|");
        for (String jdk : o.jdks) {
            int port = freePort();
            List<String> cmd = List.of(jdk + "/bin/java", "-XX:+UseG1GC", "-Xmx256m", "-agentpath:" + o.lib,
                    "-javaagent:" + o.agent + "=stats=all,prometheus=" + port, "-cp", o.classPath(), Footprint.class.getName(),
                    "child-readers", Integer.toString(o.millis), Integer.toString(o.threads), Integer.toString(port),
                    Path.of(jdk).getFileName().toString());
            Process p = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.DISCARD).start();
            try (InputStream in = p.getInputStream()) {
                for (String line : new String(in.readAllBytes()).split("\n")) {
                    if (line.startsWith("|")) System.out.println(line);
                }
            }
            p.waitFor();
        }
    }

    /** Inside a JVM with the agent and the endpoint: times the reads. */
    static final class Readers {
        interface Read {
            void run() throws Exception;
        }

        public static void main(String[] args) throws Exception {
            int millis = Integer.parseInt(args[0]);
            int threads = Integer.parseInt(args[1]);
            String url = "http://127.0.0.1:" + args[2] + "/metrics";
            String jdk = args[3];
            Thread.sleep(1000);
            EnumSet<Statistic> all = EnumSet.allOf(Statistic.class);
            List<Object[]> reads = List.of(
                    new Object[] {"getStatData(20)", (Read) () -> JvmpiJni.getStatData(Statistic.MONITOR_WAIT_TIME.id())},
                    new Object[] {"snapshot of every statistic", (Read) () -> JvmProfiler.snapshot(all)},
                    new Object[] {"scrape over loopback", (Read) () -> get(url)});
            Read snapshot = () -> JvmProfiler.snapshot(all);
            double alone = writer(millis, 0, snapshot);
            double loaded = writer(millis, threads, snapshot);
            // The same number of busy threads that read nothing: what sharing the processors costs the writer.
            AtomicLong sink = new AtomicLong();
            double spun = writer(millis, threads, () -> {
                long x = 0;
                for (int i = 0; i < 10_000; i++) x += i * 31L;
                sink.addAndGet(x);
            });
            for (Object[] r : reads) {
                Read read = (Read) r[1];
                double one = perRead(read, 1, millis);
                double many = perRead(read, threads, millis);
                System.out.printf(Locale.ROOT, "| %s | %s | %s | %s | %.0f | %.0f | %.0f |%n", jdk, r[0], time(one), time(many), alone,
                        loaded, spun);
            }
            // A busy JVM: one thread waits all along, so the wait time's distribution moves between any two snapshots.
            AtomicBoolean stop = new AtomicBoolean();
            Thread busy = new Thread(() -> {
                Object lock = new Object();
                while (!stop.get()) {
                    Thread.currentThread().interrupt();
                    synchronized (lock) {
                        try {
                            lock.wait();
                        } catch (InterruptedException e) {
                            // counted without blocking
                        }
                    }
                }
            });
            busy.start();
            double one = perRead(snapshot, 1, millis);
            double many = perRead(snapshot, threads, millis);
            stop.set(true);
            busy.join();
            System.out.printf(Locale.ROOT, "| %s | %s | %s | %s | | | |%n", jdk, "snapshot of every statistic, one thread waiting all along",
                    time(one), time(many));
            System.exit(0);
        }

        private static String time(double nanos) {
            return nanos < 10_000 ? String.format(Locale.ROOT, "%.0f ns", nanos) : String.format(Locale.ROOT, "%.1f µs", nanos / 1000);
        }

        /** Nanoseconds a read takes on each of {@code threads} readers at once: the median of 5 rounds. */
        static double perRead(Read read, int threads, int millis) throws Exception {
            double[] rounds = new double[5];
            for (int round = 0; round < rounds.length; round++) {
                AtomicLong reads = new AtomicLong();
                AtomicLong nanos = new AtomicLong();
                AtomicBoolean stop = new AtomicBoolean();
                CountDownLatch ready = new CountDownLatch(threads);
                List<Thread> ts = new ArrayList<>();
                for (int t = 0; t < threads; t++) {
                    Thread th = new Thread(() -> {
                        ready.countDown();
                        long n = 0;
                        long start = System.nanoTime();
                        try {
                            while (!stop.get()) {
                                read.run();
                                n++;
                            }
                        } catch (Exception e) {
                            throw new IllegalStateException(e);
                        }
                        nanos.addAndGet(System.nanoTime() - start);
                        reads.addAndGet(n);
                    });
                    th.start();
                    ts.add(th);
                }
                ready.await();
                Thread.sleep(millis);
                stop.set(true);
                for (Thread th : ts) th.join();
                rounds[round] = (double) nanos.get() / reads.get();
            }
            Arrays.sort(rounds);
            return rounds[2];
        }

        /** Nanoseconds per monitor-wait event on one writer thread while {@code readers} snapshot readers run. */
        static double writer(int millis, int readers, Read read) throws Exception {
            AtomicBoolean stop = new AtomicBoolean();
            List<Thread> ts = new ArrayList<>();
            for (int t = 0; t < readers; t++) {
                Thread th = new Thread(() -> {
                    try {
                        while (!stop.get()) read.run();
                    } catch (Exception e) {
                        throw new IllegalStateException(e);
                    }
                });
                th.start();
                ts.add(th);
            }
            Object lock = new Object();
            double[] rounds = new double[5];
            for (int round = 0; round < rounds.length; round++) {
                long n = 0;
                long start = System.nanoTime();
                long end = start + millis * 1_000_000L;
                // An interrupted wait: the JVM reports the wait and its end without blocking.
                while (System.nanoTime() < end) {
                    for (int i = 0; i < 1000; i++) {
                        Thread.currentThread().interrupt();
                        synchronized (lock) {
                            try {
                                lock.wait();
                            } catch (InterruptedException e) {
                                n++;
                            }
                        }
                    }
                }
                rounds[round] = (double) (System.nanoTime() - start) / n;
            }
            stop.set(true);
            for (Thread th : ts) th.join();
            Arrays.sort(rounds);
            return rounds[2];
        }
    }
}
