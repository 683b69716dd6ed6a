package driver;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import launcher.Check;
import launcher.Result;

/**
 * Bad input on loopback against one profiled application's endpoint: malformed requests,
 * wrong methods and paths, oversized headers, a client that stops half-way, one that sends
 * nothing, and a burst of 1,000 connections at once. Each must get its status or be cut off,
 * within its time; afterwards the application and the endpoint must still answer.
 */
final class BadInputTest {
    /** What a connection got: an HTTP status, or CUT when the server closed it without one. */
    static final int CUT = -1;
    static final int STATUS_OR_CUT = -2;

    /** One request as raw bytes, and what it must get. */
    record Case(String name, byte[] request, int expect) {
        static Case of(String name, String request, int expect) {
            return new Case(name, request.getBytes(StandardCharsets.ISO_8859_1), expect);
        }
    }

    static final String H = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";

    static List<Case> cases() {
        byte[] junk = new byte[260];
        for (int i = 0; i < 256; i++) junk[i] = (byte) i;
        System.arraycopy("\r\n\r\n".getBytes(StandardCharsets.ISO_8859_1), 0, junk, 256, 4);
        StringBuilder many = new StringBuilder("GET /metrics" + H);
        for (int i = 0; i < 1000; i++) many.append("X-Header-").append(i).append(": v\r\n");
        return List.of(
            Case.of("a good GET", "GET /metrics" + H + "\r\n", 200),
            Case.of("a good HEAD", "HEAD /metrics" + H + "\r\n", 200),
            Case.of("HTTP/1.0", "GET /metrics HTTP/1.0\r\n\r\n", 200),
            Case.of("a query string", "GET /metrics?name=x" + H + "\r\n", 200),
            Case.of("one word", "GARBAGE\r\n\r\n", 400),
            Case.of("no version", "GET /metrics\r\n\r\n", 400),
            Case.of("a bad URI", "GET /%zz" + H + "\r\n", 400),
            new Case("binary junk", junk, STATUS_OR_CUT),
            Case.of("DELETE", "DELETE /metrics" + H + "\r\n", 405),
            Case.of("PUT", "PUT /metrics" + H + "Content-Length: 3\r\n\r\nabc", 405),
            Case.of("POST with a body", "POST /metrics" + H + "Content-Length: 5\r\n\r\nhello", 405),
            Case.of("GET with a body", "GET /metrics" + H + "Content-Length: 5\r\n\r\nhello", 200),
            Case.of("an unknown method", "BREW /metrics" + H + "\r\n", 405),
            Case.of("another path", "GET /" + H + "\r\n", 404),
            Case.of("a longer path", "GET /metrics/x" + H + "\r\n", 404),
            Case.of(".. inside", "GET /metrics/../metrics" + H + "\r\n", 404),
            Case.of(".. upwards", "GET /../../../etc/passwd" + H + "\r\n", 404),
            Case.of("encoded ..", "GET /%2e%2e/metrics" + H + "\r\n", 404),
            Case.of("an oversized header", "GET /metrics" + H + "X-Big: " + "a".repeat(512 * 1024) + "\r\n\r\n", STATUS_OR_CUT),
            Case.of("a thousand headers", many + "\r\n", STATUS_OR_CUT));
    }

    static void run(Check check) throws Exception {
        try (App app = App.start("")) {
            int colon = app.target.lastIndexOf(':');
            InetSocketAddress address = new InetSocketAddress(app.target.substring(0, colon),
                    Integer.parseInt(app.target.substring(colon + 1)));

            // A client that sends nothing: the server's idle timer must close it (30 s idle, checked every 10 s).
            CompletableFuture<String> silent = CompletableFuture.supplyAsync(() -> silent(address, 60));

            for (Case c : cases()) {
                long start = System.nanoTime();
                int got = exchange(address, c.request(), 15);
                long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
                boolean ok = c.expect() == STATUS_OR_CUT ? got == CUT || got >= 400 : got == c.expect();
                report(check, ok, c.name(), (got == CUT ? "cut off" : "status " + got) + " in " + ms + " ms");
            }

            slowClient(check, address);
            burst(check, address, 1000);

            // Still serving, and the application still runs.
            report(check, exchange(address, ("GET /metrics" + H + "\r\n").getBytes(StandardCharsets.ISO_8859_1), 15) == 200,
                    "afterwards", "GET /metrics");
            app.ask("ping", "pong", 10);

            String s = silent.get(90, TimeUnit.SECONDS);
            report(check, s.startsWith("cut off"), "a client that sends nothing", s);
            Result r = app.finish();
            if (!r.clean() || !check.ok()) System.err.println(r.transcript());
            if (!r.clean()) check.fail("the application " + r.problem());
        }
    }

    private static void report(Check check, boolean ok, String what, String detail) {
        Check.report((ok ? "ok   " : "FAIL ") + what + ": " + detail);
        check.that(ok, what + ": " + detail);
    }

    /** Sends the request and reads the status; CUT when the connection ends without one. */
    static int exchange(InetSocketAddress address, byte[] request, int timeoutSeconds) throws IOException {
        try (Socket s = new Socket()) {
            s.connect(address, 5000);
            s.setSoTimeout(timeoutSeconds * 1000);
            try {
                s.getOutputStream().write(request);
                s.getOutputStream().flush();
            } catch (IOException e) {
                // The server may close before it has read everything (an oversized header); its answer, if any, is still there.
            }
            return status(s.getInputStream());
        }
    }

    /** The status of the response's first line; CUT at the end of the stream or a reset; SocketTimeoutException when nothing comes. */
    static int status(InputStream in) throws IOException {
        ByteArrayOutputStream line = new ByteArrayOutputStream();
        try {
            for (int c; (c = in.read()) != -1 && c != '\n'; ) line.write(c);
        } catch (SocketTimeoutException e) {
            throw e;
        } catch (IOException e) {
            return CUT;  // reset by the server
        }
        String text = line.toString(StandardCharsets.ISO_8859_1);
        if (text.isEmpty()) return CUT;
        if (!text.startsWith("HTTP/1.1 ") || text.length() < 12) throw new IOException("not a status line: " + text);
        return Integer.parseInt(text.substring(9, 12));
    }

    private static String silent(InetSocketAddress address, int seconds) {
        long start = System.nanoTime();
        try (Socket s = new Socket()) {
            s.connect(address, 5000);
            s.setSoTimeout(seconds * 1000);
            int got = status(s.getInputStream());
            long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
            return (got == CUT ? "cut off" : "status " + got) + " after " + ms + " ms";
        } catch (IOException e) {
            return "not cut off within " + seconds + " s (" + e + ")";
        }
    }

    /**
     * A request line and then nothing: the endpoint cuts it off after its request time, and a
     * request that arrives meanwhile is answered once it has.
     */
    private static void slowClient(Check check, InetSocketAddress address) throws Exception {
        try (Socket slow = new Socket()) {
            slow.connect(address, 5000);
            slow.setSoTimeout(30_000);
            long start = System.nanoTime();
            slow.getOutputStream().write(("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n").getBytes(StandardCharsets.ISO_8859_1));
            slow.getOutputStream().flush();
            Thread.sleep(500);  // the server has begun on it
            int other = exchange(address, ("GET /metrics" + H + "\r\n").getBytes(StandardCharsets.ISO_8859_1), 30);
            long otherMs = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
            int got;
            try {
                got = status(slow.getInputStream());
            } catch (SocketTimeoutException e) {
                got = 0;
            }
            long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
            report(check, got == CUT && ms >= 3_000 && ms <= 15_000, "a client that stops half-way",
                    (got == CUT ? "cut off" : got == 0 ? "not cut off" : "status " + got) + " after " + ms + " ms");
            report(check, other == 200 && otherMs <= 15_000, "a request behind it", "status " + other + " after " + otherMs + " ms");
        }
    }

    /** n connections open at once, each sending a GET; each must get 200 or be cut off. */
    private static void burst(Check check, InetSocketAddress address, int n) throws Exception {
        int threads = 50;
        CyclicBarrier allOpen = new CyclicBarrier(threads);
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        List<Future<int[]>> results = new ArrayList<>();
        long start = System.nanoTime();
        for (int t = 0; t < threads; t++) {
            int share = n / threads + (t < n % threads ? 1 : 0);
            results.add(pool.submit(() -> {
                int[] tally = new int[3];  // 200, cut off, anything else
                List<Socket> sockets = new ArrayList<>();
                try {
                    for (int i = 0; i < share; i++) {
                        Socket s = new Socket();
                        sockets.add(s);
                        s.connect(address, 10_000);
                        s.setSoTimeout(60_000);
                    }
                    allOpen.await(60, TimeUnit.SECONDS);
                    byte[] get = ("GET /metrics" + H + "\r\n").getBytes(StandardCharsets.ISO_8859_1);
                    for (Socket s : sockets) {
                        try {
                            s.getOutputStream().write(get);
                        } catch (IOException e) {
                            // cut off before the request went out; the read below says so
                        }
                    }
                    for (Socket s : sockets) {
                        int got = status(s.getInputStream());
                        tally[got == 200 ? 0 : got == CUT ? 1 : 2]++;
                    }
                } finally {
                    for (Socket s : sockets) s.close();
                }
                return tally;
            }));
        }
        int ok = 0;
        int cut = 0;
        int other = 0;
        List<String> errors = new ArrayList<>();
        for (Future<int[]> f : results) {
            try {
                int[] t = f.get(120, TimeUnit.SECONDS);
                ok += t[0];
                cut += t[1];
                other += t[2];
            } catch (java.util.concurrent.ExecutionException e) {
                errors.add(e.getCause().toString());
            }
        }
        pool.shutdownNow();
        long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        report(check, errors.isEmpty() && other == 0 && ok + cut == n && ok > 0, "a burst of " + n + " connections",
                ok + " answered 200, " + cut + " cut off, " + other + " other, " + errors.size() + " client errors "
                        + (errors.isEmpty() ? "" : errors.subList(0, Math.min(3, errors.size())).toString()) + " in " + ms + " ms");
    }
}
