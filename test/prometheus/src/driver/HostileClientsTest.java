package driver;

import java.io.IOException;
import java.io.InputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import launcher.Check;
import launcher.Result;

/**
 * Clients that try to hold the endpoint on loopback: 50 that send their request heads a byte a
 * second, one that announces a body it never sends (by length and chunked), and 1,000 that
 * connect and say nothing. Beside each, a scrape on a fresh connection must be answered within
 * a second; the idle connections kept must stay under the cap, the longest idle closed first.
 * Then 20,000 idle connections against an application near its descriptor limit, counted in
 * its descriptors, and a heap filled while scrapes go on.
 */
final class HostileClientsTest {
    private HostileClientsTest() {}

    static final long SCRAPE_MILLIS = 1_000;
    /** Connections opened at once in the idle burst. */
    static final int WAVE = 120;
    /** The most connections the endpoint keeps open. */
    static final int CAP = 64;
    static final byte[] GET = ("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").getBytes(StandardCharsets.ISO_8859_1);

    static void run(Check check) throws Exception {
        try (App app = App.start("")) {
            int colon = app.target.lastIndexOf(':');
            InetSocketAddress address = new InetSocketAddress(app.target.substring(0, colon),
                    Integer.parseInt(app.target.substring(colon + 1)));
            trickling(check, address, 50);
            body(check, address, "Content-Length: 1000000\r\n");
            body(check, address, "Transfer-Encoding: chunked\r\n");
            idle(check, address, 1000);
            outOfDescriptors(check, app, address);
            app.ask("ping", "pong", 10);
            Result r = app.finish();
            if (!r.clean()) check.fail("the application " + r.problem());
        }
        idleBurst(check, 20_000);
        heapExhausted(check);
    }

    /** The sockets among the descriptors a process holds, from /proc: the endpoint's, and its listener. */
    static long sockets(long pid) throws IOException {
        long n = 0;
        try (var fds = java.nio.file.Files.newDirectoryStream(java.nio.file.Path.of("/proc", Long.toString(pid), "fd"))) {
            for (java.nio.file.Path fd : fds) {
                try {
                    if (java.nio.file.Files.readSymbolicLink(fd).toString().startsWith("socket:")) n++;
                } catch (IOException e) {
                    // closed meanwhile
                }
            }
        }
        return n;
    }

    /** Waits, up to 10 s, until the IPv4 listener on the port has nothing waiting to be accepted (from /proc/net/tcp). */
    private static void drained(int port) throws IOException, InterruptedException {
        String local = String.format(":%04X", port);
        long until = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (System.nanoTime() < until) {
            int waiting = 0;
            try (var lines = java.nio.file.Files.newBufferedReader(java.nio.file.Path.of("/proc/net/tcp"))) {
                lines.readLine();
                // Listeners come first: their receive queue is their backlog.
                for (String line; (line = lines.readLine()) != null; ) {
                    String[] f = line.trim().split("\\s+");
                    if (!f[3].equals("0A")) break;
                    if (f[1].endsWith(local)) waiting = Integer.parseInt(f[4].substring(f[4].indexOf(':') + 1), 16);
                }
            }
            if (waiting == 0) return;
            Thread.sleep(1);
        }
    }

    private static boolean prlimit(long pid, int limit) throws IOException, InterruptedException {
        return java.nio.file.Files.isExecutable(java.nio.file.Path.of("/usr/bin/prlimit"))
                && new ProcessBuilder("/usr/bin/prlimit", "--pid", Long.toString(pid), "--nofile=" + limit + ":" + limit)
                        .inheritIO().start().waitFor() == 0;
    }

    /**
     * n idle connections as fast as they connect, to an application at a limit of 1,024
     * descriptors that holds all but the cap and 8 of them: the endpoint never holds more than
     * the cap beside its listener (its sockets counted in /proc while the connections come),
     * whatever waits in its backlog, the application's own 8 files open, and scrapes made
     * meanwhile are answered.
     */
    private static void idleBurst(Check check, int n) throws Exception {
        String what = n + " idle connections beside an application near its descriptor limit";
        long self = ProcessHandle.current().pid();
        long own = ((com.sun.management.UnixOperatingSystemMXBean) java.lang.management.ManagementFactory
                .getOperatingSystemMXBean()).getMaxFileDescriptorCount();
        if (own < n + 500 && !prlimit(self, n + 500)) n = (int) Math.max(1000, own - 500);
        try (App app = App.start("")) {
            long pid = app.child.pid();
            if (!prlimit(pid, 1024)) {
                Check.report("skipped " + what + ": prlimit (util-linux) cannot set the application's limit");
                return;
            }
            int colon = app.target.lastIndexOf(':');
            InetSocketAddress address = new InetSocketAddress(app.target.substring(0, colon), Integer.parseInt(app.target.substring(colon + 1)));
            String near = app.ask("near " + (CAP + 8), "near", 60);
            long base = sockets(pid);
            java.util.concurrent.atomic.AtomicLong peak = new java.util.concurrent.atomic.AtomicLong(base);
            java.util.concurrent.atomic.AtomicBoolean sampling = new java.util.concurrent.atomic.AtomicBoolean(true);
            Thread sampler = new Thread(() -> {
                while (sampling.get()) {
                    try {
                        peak.accumulateAndGet(sockets(pid), Math::max);
                    } catch (IOException e) {
                        return;
                    }
                }
            });
            sampler.start();
            List<java.nio.channels.SocketChannel> idle = new ArrayList<>();
            List<Long> scrapes = new ArrayList<>();
            String opened;
            long start = System.nanoTime();
            try {
                // In waves just under the listener's backlog (128), each sent at once: a server
                // that takes what waits in one go holds a wave beside what it keeps.
                for (int i = 0; i < n; i += WAVE) {
                    List<java.nio.channels.SocketChannel> wave = new ArrayList<>();
                    for (int j = i; j < Math.min(n, i + WAVE); j++) {
                        java.nio.channels.SocketChannel c = java.nio.channels.SocketChannel.open();
                        idle.add(c);
                        wave.add(c);
                        c.configureBlocking(false);
                        c.connect(address);
                    }
                    for (java.nio.channels.SocketChannel c : wave) {
                        c.configureBlocking(true);
                        c.finishConnect();
                    }
                    // The next wave once this one is taken: a full backlog drops connections,
                    // which the client sends again only a second later.
                    drained(address.getPort());
                    if (i / WAVE % 40 == 39) scrapes.add(scrape(address));
                }
                scrapes.add(scrape(address));
                sampling.set(false);
                sampler.join();
                // The connections still open: the application's own files beside them.
                opened = app.ask("opens 8", "opened", 30);
            } finally {
                sampling.set(false);
                for (java.nio.channels.SocketChannel c : idle) c.close();
            }
            long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
            boolean answered = scrapes.stream().allMatch(t -> t >= 0 && t <= SCRAPE_MILLIS);
            boolean held = peak.get() - base <= CAP;
            boolean own8 = opened.equals("promapp: opened 8 of 8");
            report(check, held && answered && own8, what, n + " connected in " + ms + " ms; " + near.substring(9)
                    + ", " + base + " sockets then (the listener's among them) and at most " + peak.get() + " (cap " + CAP
                    + " beside them); scrapes "
                    + scrapes + " ms; " + opened.substring(9));
        }
    }

    /**
     * The application fills its heap while scrapes go on: they fail, the failure is said once,
     * and once the heap is free again the endpoint answers as before.
     */
    private static void heapExhausted(Check check) throws Exception {
        String what = "a full heap while scrapes go on";
        Result r;
        List<Integer> during = new ArrayList<>();
        List<Long> after = new ArrayList<>();
        try (App app = App.start("", "-XX:+UseSerialGC", "-Xmx48m")) {
            int colon = app.target.lastIndexOf(':');
            InetSocketAddress address = new InetSocketAddress(app.target.substring(0, colon), Integer.parseInt(app.target.substring(colon + 1)));
            check.that(scrape(address) >= 0, what + ": no scrape answered before");
            app.ask("exhaust", "exhausted", 120);
            for (int i = 0; i < 3; i++) {
                try (Socket s = new Socket()) {
                    s.connect(address, 5000);
                    s.setSoTimeout(10_000);
                    s.getOutputStream().write(GET);
                    during.add(BadInputTest.status(s.getInputStream()));
                } catch (IOException e) {
                    during.add(BadInputTest.CUT);
                }
            }
            app.ask("free", "freed", 60);
            for (int i = 0; i < 3; i++) after.add(scrape(address));
            r = app.finish();
        }
        boolean failed = during.stream().anyMatch(s -> s != 200);
        boolean back = after.stream().allMatch(t -> t >= 0 && t <= SCRAPE_MILLIS);
        long said = r.stderr().stream().filter(l -> l.startsWith("jvmprof-agent: the Prometheus endpoint could not serve a request"
                + " (java.lang.OutOfMemoryError")).count();
        report(check, failed && back && said == 1, what, "statuses while full " + during + " (-1: cut off), scrapes after "
                + after + " ms, the failure said " + said + " times");
        if (!(failed && back && said == 1)) System.err.println(r.transcript());
    }

    /** One GET on a fresh connection: its time in ms, or -1 when it got no 200. */
    static long scrape(InetSocketAddress address) throws IOException {
        long start = System.nanoTime();
        try (Socket s = new Socket()) {
            s.connect(address, 5000);
            s.setSoTimeout(10_000);
            s.getOutputStream().write(GET);
            if (BadInputTest.status(s.getInputStream()) != 200) return -1;
            return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        }
    }

    private static void scrapes(Check check, InetSocketAddress address, String beside, int n) throws Exception {
        List<Long> times = new ArrayList<>();
        for (int i = 0; i < n; i++) {
            times.add(scrape(address));
            Thread.sleep(200);
        }
        boolean ok = times.stream().allMatch(t -> t >= 0 && t <= SCRAPE_MILLIS);
        report(check, ok, "scrapes beside " + beside, "answered in " + times + " ms (at most " + SCRAPE_MILLIS + " each)");
    }

    // Opens n connections into the list as it goes, so that the caller closes every one opened.
    private static void connect(InetSocketAddress address, int n, List<Socket> into) throws IOException {
        for (int i = 0; i < n; i++) {
            Socket s = new Socket();
            into.add(s);
            s.connect(address, 5000);
        }
    }

    private static void trickling(Check check, InetSocketAddress address, int n) throws Exception {
        List<Socket> slow = new ArrayList<>();
        try {
            connect(address, n, slow);
            long start = System.nanoTime();
            // Four seconds of a byte a second from each, with scrapes in between.
            for (int second = 0; second < 4; second++) {
                for (Socket s : slow) s.getOutputStream().write(GET[second]);
                scrapes(check, address, n + " clients trickling their heads (second " + (second + 1) + ")", 2);
                long next = start + TimeUnit.SECONDS.toNanos(second + 1);
                Thread.sleep(Math.max(0, TimeUnit.NANOSECONDS.toMillis(next - System.nanoTime())));
            }
            // Their heads are never whole: each is cut off, within the head time and a margin.
            int cut = 0;
            for (Socket s : slow) {
                s.setSoTimeout(15_000);
                try {
                    for (int i = 4; i < 8; i++) s.getOutputStream().write(GET[i]);
                } catch (IOException e) {
                    // already closed by the server
                }
                if (BadInputTest.status(s.getInputStream()) == BadInputTest.CUT) cut++;
            }
            long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
            report(check, cut == n && ms < 20_000, "clients trickling their heads", cut + " of " + n + " cut off within " + ms + " ms");
        } catch (SocketTimeoutException e) {
            report(check, false, "clients trickling their heads", "one was not cut off: " + e);
        } finally {
            for (Socket s : slow) s.close();
        }
    }

    private static void body(Check check, InetSocketAddress address, String announce) throws Exception {
        try (Socket s = new Socket()) {
            s.connect(address, 5000);
            s.setSoTimeout(10_000);
            long start = System.nanoTime();
            s.getOutputStream().write(("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + announce + "\r\n").getBytes(StandardCharsets.ISO_8859_1));
            // Answered without the body, at once, and closed after the answer.
            InputStream in = s.getInputStream();
            int status = BadInputTest.status(in);
            long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
            scrapes(check, address, "a client announcing a body it never sends (" + announce.strip() + ")", 3);
            boolean closed;
            try {
                closed = in.readAllBytes().length >= 0;
            } catch (SocketTimeoutException e) {
                closed = false;
            }
            report(check, status == 200 && ms <= SCRAPE_MILLIS && closed, "a request announcing a body it never sends (" + announce.strip() + ")",
                    "status " + status + " in " + ms + " ms, " + (closed ? "then closed" : "left open"));
        }
    }

    private static void idle(Check check, InetSocketAddress address, int n) throws Exception {
        List<Socket> idle = new ArrayList<>();
        try {
            connect(address, n, idle);
            scrapes(check, address, n + " idle connections", 3);
            Thread.sleep(500);
            // Which are still open: a read that times out; closed: the end of the stream (or a reset).
            List<Integer> open = new ArrayList<>();
            for (int i = 0; i < n; i++) {
                Socket s = idle.get(i);
                s.setSoTimeout(5);
                try {
                    if (s.getInputStream().read() >= 0) throw new IOException("bytes on an idle connection");
                } catch (SocketTimeoutException e) {
                    open.add(i);
                } catch (IOException e) {
                    // reset: closed
                }
            }
            boolean newest = open.stream().allMatch(i -> i >= n - CAP);
            report(check, open.size() <= CAP && newest, n + " idle connections",
                    open.size() + " kept open (at most " + CAP + "), " + (newest ? "all among the newest" : "not the newest: " + open.subList(0, Math.min(10, open.size())) + "..."));
        } finally {
            for (Socket s : idle) s.close();
        }
    }

    /**
     * The application has used up its descriptors: a client that connects meanwhile cannot be
     * accepted, and the endpoint must not spin on it; once descriptors are free it is answered.
     */
    private static void outOfDescriptors(Check check, App app, InetSocketAddress address) throws Exception {
        // A limit of 2,048 keeps the files held few, whatever limit the machine gives.
        String pid = Long.toString(app.child.pid());
        if (!java.nio.file.Files.isExecutable(java.nio.file.Path.of("/usr/bin/prlimit"))
                || new ProcessBuilder("/usr/bin/prlimit", "--pid", pid, "--nofile=2048:2048").inheritIO().start().waitFor() != 0) {
            Check.report("skipped no descriptor left: prlimit (util-linux) cannot lower the application's limit");
            return;
        }
        String held = app.ask("hold", "held", 60);
        try (Socket s = new Socket()) {
            s.connect(address, 5000);  // taken by the kernel's backlog; the server cannot accept it
            s.setSoTimeout(10_000);
            s.getOutputStream().write(GET);
            long cpu = cpuMillis(app.child.pid());
            Thread.sleep(2000);
            long spent = cpuMillis(app.child.pid()) - cpu;
            report(check, spent < 500, "no descriptor left", held + ": the JVM used " + spent + " ms of CPU in 2 s");
            app.ask("release", "released", 30);
            long start = System.nanoTime();
            int status = BadInputTest.status(s.getInputStream());
            long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
            report(check, status == 200 && ms <= SCRAPE_MILLIS, "descriptors free again", "the waiting client got status " + status + " in " + ms + " ms");
        }
    }

    /** User and system CPU time of a process, from /proc (clock ticks of 10 ms). */
    static long cpuMillis(long pid) throws IOException {
        String stat = java.nio.file.Files.readString(java.nio.file.Path.of("/proc", Long.toString(pid), "stat"));
        String[] f = stat.substring(stat.lastIndexOf(')') + 2).split(" ");
        return (Long.parseLong(f[11]) + Long.parseLong(f[12])) * 10;
    }

    private static void report(Check check, boolean ok, String what, String detail) {
        Check.report((ok ? "ok   " : "FAIL ") + what + ": " + detail);
        check.that(ok, what + ": " + detail);
    }
}
