package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.time.Duration;
import java.time.Instant;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.locks.ReentrantLock;
import java.util.function.Function;

/**
 * {@code GET /metrics} (and HEAD) for Prometheus to scrape, served by the companion's own small
 * non-blocking server ({@link HttpLoop}) on one daemon thread: a slow, silent or body-announcing
 * client holds no scrape up, and the connections kept are capped. The JDK's HTTP server reads
 * each request head on a thread of its executor and keeps an idle timer that waits on a monitor,
 * which the profiler would count as the application's own.
 */
final class PrometheusEndpoint {
    /** What Prometheus asks for: the text exposition format 0.0.4. */
    static final String CONTENT_TYPE = PrometheusText.CONTENT_TYPE;
    static final String PATH = "/metrics";

    private PrometheusEndpoint() {}

    /** Starts the endpoint's thread, which serves nothing yet: before the statistics come on. */
    static void prestart() {
        HttpLoop.prestart();
    }

    /**
     * Serves the profiler's enabled statistics; the part of the start-up line. An address that
     * cannot be had costs the endpoint, never the profiler or the application.
     */
    static synchronized String start(AgentControl profiler, AgentOptions.Address address) {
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
    static synchronized Serving open(AgentControl profiler, AgentOptions.Address address) throws IOException {
        // A later start (an attach with new options) keeps the endpoint on its address, or moves it.
        if (running != null && running.address().equals(address)) return running;
        try {
            Serving serving = serve(address, new Exposition(profiler)::answer);
            warmUp();
            return serving;
        } catch (RuntimeException e) {
            throw new IOException(e.getMessage(), e);
        }
    }

    /**
     * Renders, once, a made-up snapshot with every part an exposition can have (each statistic,
     * a pause kind, a contended class), in both formats, so that every class and call site a
     * scrape needs is initialised and linked now: one first reached while the heap is full fails
     * to initialise and stays failed for the JVM's life, and every scrape after it with it.
     */
    static void warmUp() {
        try {
            Map<Statistic, Long> counters = new EnumMap<>(Statistic.class);
            Map<Statistic, StatData> times = new EnumMap<>(Statistic.class);
            Map<Statistic, Distribution> distributions = new EnumMap<>(Statistic.class);
            for (Statistic s : Statistic.values()) {
                if (s.kind() == Statistic.Kind.COUNTER) counters.put(s, 1L);
                if (s.kind() == Statistic.Kind.TIME) {
                    times.put(s, StatData.EMPTY);
                    distributions.put(s, Distribution.fromSamples(1, 1_000));
                }
            }
            ContendedClasses.Entry entry = new ContendedClasses.Entry("jvmprof.WarmUp", 1, 1, 1);
            Snapshot made = new Snapshot(Instant.EPOCH, Duration.ofSeconds(1), counters, times, distributions,
                    Map.of(new PauseKind("warm-up", "warm-up", "warm-up"), Distribution.fromSamples(1)),
                    new ContendedClasses(List.of(entry), new ContendedClasses.Entry(ContendedClasses.OTHERS, 1, 1, 1)));
            PrometheusText.render(made, IDENTITY);
            PrometheusProtobuf.render(made, IDENTITY);
        } catch (RuntimeException | LinkageError e) {
            // A part that cannot be rendered fails its scrapes, which say why.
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

    /**
     * One endpoint's scrapes: one model builder, which keeps the series that have been served, and
     * one writer per format, which keep their buffers. A scrape takes the lock, which is not a
     * monitor (the endpoint has one thread; the lock only keeps two scrapes apart if it had more).
     */
    private static final class Exposition {
        private final AgentControl profiler;
        private final PrometheusModel.Builder model = new PrometheusModel.Builder();
        private final PrometheusText text = new PrometheusText();
        private final PrometheusProtobuf protobuf = new PrometheusProtobuf();
        private final ReentrantLock lock = new ReentrantLock();

        Exposition(AgentControl profiler) {
            this.profiler = profiler;
        }

        Body answer(String accept) {
            lock.lock();
            try {
                List<PrometheusModel.Family> families = model.build(profiler.snapshot(), IDENTITY, profiler::since);
                return PrometheusProtobuf.accepted(accept)
                        ? new Body(PrometheusProtobuf.CONTENT_TYPE, protobuf.write(families).toByteArray())
                        : new Body(CONTENT_TYPE, text.write(families).toByteArray());
            } finally {
                lock.unlock();
            }
        }
    }

    /** Who is speaking, read once: nothing of it changes while the JVM runs. */
    private static final PrometheusModel.Identity IDENTITY = PrometheusModel.Identity.ofThisJvm(JvmProfiler.version());

    /** A serving endpoint: what the option asked for, its URL, and its listener. */
    record Serving(AgentOptions.Address address, String url, HttpLoop.Listener listener) {
        void stop() {
            listener.close();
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
     * address cannot be had (port in use, no such address, a name for every interface), with
     * nothing left serving.
     */
    static Serving serve(AgentOptions.Address address, Function<String, Body> text) throws IOException {
        InetSocketAddress bind = new InetSocketAddress(address.host(), address.port());
        if (bind.isUnresolved()) throw new IOException("unknown host " + address.host());
        // A name that resolves to the wildcard would listen on every interface unasked.
        if (bind.getAddress().isAnyLocalAddress() && !address.host().equals("0.0.0.0") && !address.host().equals("::")) {
            throw new IOException(address.host() + " is every interface; only 0.0.0.0 or [::] asks for that");
        }
        HttpLoop.Listener listener = HttpLoop.serve(bind, request -> answer(request, text));
        return new Serving(address, url(address, listener.address()), listener);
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

    /** The answer to one request head: the exposition in the format its Accept header asks for (text without one), or why not. */
    static HttpLoop.Response answer(HttpLoop.Request request, Function<String, Body> text) {
        // The raw path, not a normalised one: /metrics/../metrics is not this endpoint.
        if (!PATH.equals(request.path())) return HttpLoop.Response.text(404, "not found: only " + PATH + " is served\n");
        String method = request.method();
        if (!method.equals("GET") && !method.equals("HEAD")) {
            HttpLoop.Response r = HttpLoop.Response.text(405, "method not allowed: " + PATH + " answers GET and HEAD\n");
            return new HttpLoop.Response(r.status(), r.contentType(), r.body(), Map.of("Allow", "GET, HEAD"));
        }
        // A library older than this jar lacks a native method: the scrape fails (500), the endpoint stays.
        Body body = text.apply(request.header("Accept"));
        return new HttpLoop.Response(200, body.contentType(), body.bytes(), Map.of());
    }
}
