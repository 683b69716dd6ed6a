package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.Executor;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.function.Function;

/**
 * {@code GET /metrics} (and HEAD) on the JDK's own HTTP server, for Prometheus to scrape. The
 * server's dispatcher thread, a daemon, serves every request itself, one at a time: a scrape
 * never costs the application a pool. A second daemon thread, asleep but for a request that
 * overruns {@link #REQUEST_MILLIS}, cuts that request off. Connections that never send a request
 * are closed by the server's own idle timer. The request body is never read.
 */
final class PrometheusEndpoint {
    /** What Prometheus asks for: the text exposition format 0.0.4. */
    static final String CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
    static final String PATH = "/metrics";
    /** Longest a request may take from its first byte to its last byte of answer. */
    static final long REQUEST_MILLIS = 5_000;
    private static final int BACKLOG = 128;

    private PrometheusEndpoint() {}

    /**
     * Serves the profiler's enabled statistics; the part of the start-up line. An address that
     * cannot be had, or a runtime without the jdk.httpserver module, costs the endpoint, never
     * the profiler or the application.
     */
    static synchronized String start(Profiler profiler, AgentOptions.Address address) {
        try {
            return install(open(profiler, address));
        } catch (IOException e) {
            return "no Prometheus endpoint on " + address + " (" + e.getMessage() + ")";
        }
    }

    /**
     * An endpoint serving on {@code address}, not yet installed: the one that serves there now,
     * else a new one bound here, while any other goes on serving. IOException when the address
     * cannot be had, with nothing new left running.
     */
    static synchronized Serving open(Profiler profiler, AgentOptions.Address address) throws IOException {
        // A later start (an attach with new options) keeps the endpoint on its address, or moves it.
        if (running != null && running.address().equals(address)) return running;
        try {
            return serve(address, accept -> PrometheusProtobuf.accepted(accept)
                    ? new Body(PrometheusProtobuf.CONTENT_TYPE, PrometheusProtobuf.render(profiler.snapshot(), IDENTITY))
                    : new Body(CONTENT_TYPE, PrometheusText.render(profiler.snapshot(), IDENTITY).getBytes(StandardCharsets.UTF_8)));
        } catch (RuntimeException e) {
            throw new IOException(e.getMessage(), e);
        } catch (LinkageError e) {
            throw new IOException(e + "; the runtime lacks the jdk.httpserver module", e);
        }
    }

    /** Makes {@code next} the endpoint, stopping the one it replaces; the part of the start-up line. */
    static synchronized String install(Serving next) {
        if (running != next) {
            stop();
            running = next;
        }
        return "Prometheus " + running.url();
    }

    /** Who is speaking, read once: nothing of it changes while the JVM runs. */
    private static final PrometheusText.Identity IDENTITY = PrometheusText.Identity.ofThisJvm(JvmProfiler.version());

    /** A serving endpoint: what the option asked for, its URL, and what stops it. */
    record Serving(AgentOptions.Address address, String url, HttpServer server, ScheduledThreadPoolExecutor timer) {
        void stop() {
            server.stop(0);
            timer.shutdownNow();
        }
    }

    private static Serving running;

    /** The endpoint that serves, or null. */
    static synchronized Serving serving() {
        return running;
    }

    /** Stops the endpoint, if one serves. */
    static synchronized void stop() {
        if (running == null) return;
        running.stop();
        running = null;
    }

    /**
     * Binds host:port and starts serving {@code text} at {@value #PATH}. IOException when the
     * address cannot be had (port in use, no such address), with nothing left running.
     */
    static Serving serve(AgentOptions.Address address, Function<String, Body> text) throws IOException {
        InetSocketAddress bind = new InetSocketAddress(address.host(), address.port());
        if (bind.isUnresolved()) throw new IOException("unknown host " + address.host());
        HttpServer server = HttpServer.create(bind, BACKLOG);
        Deadline deadline = new Deadline();
        server.createContext("/", exchange -> answer(exchange, text));
        server.setExecutor(deadline);
        // The dispatcher thread takes its daemon status from the thread that starts the server:
        // started from the daemon deadline thread, it never keeps the application alive.
        try {
            deadline.timer.submit(server::start).get();
        } catch (InterruptedException | ExecutionException e) {
            server.stop(0);
            deadline.timer.shutdownNow();
            if (e instanceof InterruptedException) Thread.currentThread().interrupt();
            throw new IOException("the server did not start: " + e, e);
        }
        return new Serving(address, url(address, server.getAddress()), server, deadline.timer);
    }

    /**
     * http://host:port/metrics: the host as the option gave an address (so [::1] stays short),
     * or the address a host name was bound to; the port as bound.
     */
    private static String url(AgentOptions.Address option, InetSocketAddress bound) {
        String host = literal(option.host()) ? option.host() : bound.getAddress().getHostAddress();
        if (host.indexOf(':') >= 0) host = "[" + host + "]";
        // The port as bound: 0 in the option picks a free one.
        return "http://" + host + ":" + bound.getPort() + PATH;
    }

    private static boolean literal(String host) {
        return host.indexOf(':') >= 0 || host.matches("[0-9.]+");
    }

    /** An answer's format and bytes. */
    record Body(String contentType, byte[] bytes) {}

    /** Serves {@code text} of the request's Accept header (null without one). */
    private static void answer(HttpExchange exchange, Function<String, Body> text) throws IOException {
        try (exchange) {
            // A request that announces a body is answered without reading it; closing the
            // connection afterwards spares the server from reading it either to reuse it.
            var request = exchange.getRequestHeaders();
            if (request.containsKey("Content-Length") || request.containsKey("Transfer-Encoding")) {
                exchange.getResponseHeaders().set("Connection", "close");
            }
            // The raw path, not a normalised one: /metrics/../metrics is not this endpoint.
            if (!PATH.equals(exchange.getRequestURI().getRawPath())) {
                plain(exchange, 404, "not found: only " + PATH + " is served\n");
                return;
            }
            String method = exchange.getRequestMethod();
            boolean head = method.equals("HEAD");
            if (!head && !method.equals("GET")) {
                exchange.getResponseHeaders().set("Allow", "GET, HEAD");
                plain(exchange, 405, "method not allowed: " + PATH + " answers GET and HEAD\n");
                return;
            }
            Body answer;
            try {
                answer = text.apply(request.getFirst("Accept"));
            } catch (RuntimeException | LinkageError e) {
                // A library older than this jar lacks a native method: the scrape fails, the endpoint stays.
                plain(exchange, 500, "the profiler could not be read: " + e + "\n");
                return;
            }
            byte[] body = answer.bytes();
            exchange.getResponseHeaders().set("Content-Type", answer.contentType());
            if (head) {
                exchange.getResponseHeaders().set("Content-Length", Integer.toString(body.length));
                exchange.sendResponseHeaders(200, -1);
            } else {
                exchange.sendResponseHeaders(200, body.length);
                try (OutputStream out = exchange.getResponseBody()) {
                    out.write(body);
                }
            }
        }
    }

    private static void plain(HttpExchange exchange, int status, String message) throws IOException {
        byte[] body = message.getBytes(StandardCharsets.UTF_8);
        exchange.getResponseHeaders().set("Content-Type", "text/plain; charset=utf-8");
        boolean head = exchange.getRequestMethod().equals("HEAD");
        exchange.sendResponseHeaders(status, head ? -1 : body.length);
        if (!head) {
            try (OutputStream out = exchange.getResponseBody()) {
                out.write(body);
            }
        }
    }

    /**
     * Runs each exchange on the calling thread, the server's dispatcher, and interrupts that
     * thread when the exchange overruns its time. The server reads and writes through
     * interruptible channels, so the interrupt closes the connection of the overrunning
     * exchange and nothing else; the interrupt status is cleared before the dispatcher moves on.
     */
    private static final class Deadline implements Executor {
        final ScheduledThreadPoolExecutor timer = new ScheduledThreadPoolExecutor(1, r -> {
            Thread t = new Thread(r, "jvmprof-prometheus");
            t.setDaemon(true);
            return t;
        });
        private final Object lock = new Object();
        private Thread running;
        private long exchange;

        Deadline() {
            timer.setRemoveOnCancelPolicy(true);
        }

        @Override
        public void execute(Runnable task) {
            long mine;
            synchronized (lock) {
                running = Thread.currentThread();
                mine = ++exchange;
            }
            ScheduledFuture<?> cut = timer.schedule(() -> cut(mine), REQUEST_MILLIS, TimeUnit.MILLISECONDS);
            try {
                task.run();
            } finally {
                cut.cancel(false);
                synchronized (lock) {
                    running = null;
                    Thread.interrupted();  // an interrupt that came after the exchange's last I/O
                }
            }
        }

        private void cut(long which) {
            synchronized (lock) {
                if (running != null && exchange == which) running.interrupt();
            }
        }
    }
}
