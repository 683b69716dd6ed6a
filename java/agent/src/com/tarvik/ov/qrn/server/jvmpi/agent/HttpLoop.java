package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.ProfilerThread;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.StandardProtocolFamily;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Iterator;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;

/**
 * A small HTTP/1.1 server on one thread and one non-blocking selector: it reads request heads
 * as their bytes arrive, so no client, however slow, holds up another. A head must be whole
 * within {@link #HEAD_MILLIS} of its first byte and fit {@link #MAX_HEAD_BYTES}; a body is never
 * read (a request that announces one is answered, then its connection closed); an answer must
 * be taken within {@link #WRITE_MILLIS}; a connection idle for {@link #IDLE_MILLIS} is closed.
 * At most {@link #MAX_CONNECTIONS} are kept, and never more descriptors than that beside the
 * listeners: at the cap no connection is accepted until one is closed and its descriptor let go
 * (the longest idle is closed to make room). Whatever one request throws, {@link Error}s included,
 * costs that request only: it is said once, and the next is served.
 *
 * <p>The thread is started once, before the profiler switches any statistic on, and serves
 * whatever listeners are bound later: it never ends, never waits on a monitor (it blocks in the
 * selector; its callers park on a future), so the companion adds no thread and no wait to what
 * the profiler counts.
 */
final class HttpLoop {
    static final int MAX_HEAD_BYTES = 8192;
    /** Line-end bytes ignored before a request line: two empty lines, CRLF or LF. */
    static final int MAX_BLANK_BYTES = 4;
    /** Connections kept at most: 64, or a sixteenth of the process's descriptor limit when that is lower (at least 4). */
    static final int MAX_CONNECTIONS = connectionCap();
    static final long HEAD_MILLIS = 5_000;
    static final long WRITE_MILLIS = 5_000;
    static final long IDLE_MILLIS = 30_000;
    /** How long a closing connection's unread bytes are drained, so that the close sends no reset ahead of the answer. */
    static final long LINGER_MILLIS = 1_000;
    /** How long a listener whose accept failed waits before it accepts again. */
    static final long ACCEPT_PAUSE_MILLIS = 100;

    /** One request's head, as the client sent it. */
    record Request(String method, String target, String version, Map<String, String> headers) {
        /** A header's value (the last one given), by case-insensitive name; null when absent. */
        String header(String name) {
            return headers.get(name.toLowerCase(Locale.ROOT));
        }

        /** The target's path, without its query. */
        String path() {
            int q = target.indexOf('?');
            return q < 0 ? target : target.substring(0, q);
        }
    }

    /** An answer: its status, its content type and its body (of which a HEAD gets only the length). */
    record Response(int status, String contentType, byte[] body, Map<String, String> headers) {
        static Response text(int status, String message) {
            return new Response(status, "text/plain; charset=utf-8", message.getBytes(StandardCharsets.UTF_8), Map.of());
        }
    }

    /** Chooses the answer from the request's head; runs on the loop's thread. */
    interface Handler {
        Response answer(Request request);
    }

    private static int connectionCap() {
        long limit = 0;
        try {
            if (java.lang.management.ManagementFactory.getOperatingSystemMXBean()
                    instanceof com.sun.management.UnixOperatingSystemMXBean unix) {
                limit = unix.getMaxFileDescriptorCount();
            }
        } catch (RuntimeException | LinkageError e) {
            // No such bean in this runtime: the fixed cap.
        }
        return limit <= 0 ? 64 : (int) Math.max(4, Math.min(64, limit / 16));
    }

    private static final HttpLoop LOOP = new HttpLoop();

    private final ConcurrentLinkedQueue<Runnable> tasks = new ConcurrentLinkedQueue<>();
    private final Selector selector;
    private final Thread thread;
    // Only the loop's thread touches these. Connections in the order of their last activity.
    private final LinkedHashMap<SocketChannel, Connection> connections = new LinkedHashMap<>(16, 0.75f, true);
    // Each listener with its handler: a new endpoint is bound before the one it replaces closes.
    private final Map<ServerSocketChannel, Handler> listeners = new java.util.HashMap<>();
    // Listeners whose accept failed (the process out of descriptors), with when to try again:
    // a listener left ready would keep the selector spinning.
    private final Map<ServerSocketChannel, Long> paused = new java.util.HashMap<>();
    // Connections closed while registered: the selector lets their descriptors go at its next
    // select, so until then they count against the cap.
    private int closing;
    // A failure is said once; another is said only after a request was answered again. One that
    // could not be said yet (no heap left to say it with) is said at the next round.
    private boolean failing;
    private Throwable unsaid;

    private HttpLoop() {
        try {
            selector = Selector.open();
        } catch (IOException e) {
            throw new IllegalStateException("no selector: " + e, e);
        }
        thread = new ProfilerThread(this::run, "jvmprof-http");
        thread.setDaemon(true);  // never keeps the application alive
    }

    // Started once, by whichever of prestart and serve comes first.
    private final java.util.concurrent.atomic.AtomicBoolean started = new java.util.concurrent.atomic.AtomicBoolean();

    private void start() {
        if (started.compareAndSet(false, true)) thread.start();
    }

    /** Starts the loop's thread, if it has not yet: before the statistics come on. */
    static void prestart() {
        LOOP.start();
    }

    /** A bound listener: the address it has, and what closes it with its connections. */
    record Listener(InetSocketAddress address, ServerSocketChannel channel) {
        void close() {
            try {
                LOOP.call(() -> {
                    LOOP.unbind(channel);
                    return null;
                });
            } catch (IOException e) {
                // Closing does not throw.
            }
        }
    }

    /** Binds the address and serves it with the handler, beside any other listener. IOException when it cannot be had. */
    static Listener serve(InetSocketAddress address, Handler handler) throws IOException {
        LOOP.start();
        return LOOP.call(() -> LOOP.bind(address, handler));
    }

    private interface Task<T> {
        T run() throws IOException;
    }

    // Runs the task on the loop's thread, where every channel is touched, and parks for its result.
    private <T> T call(Task<T> task) throws IOException {
        CompletableFuture<T> result = new CompletableFuture<>();
        tasks.add(() -> {
            try {
                result.complete(task.run());
            } catch (Throwable e) {
                result.completeExceptionally(e);
            }
        });
        selector.wakeup();
        try {
            return result.get(10, TimeUnit.SECONDS);
        } catch (ExecutionException e) {
            if (e.getCause() instanceof IOException io) throw io;
            throw new IOException(e.getCause().toString(), e.getCause());
        } catch (TimeoutException e) {
            throw new IOException("the endpoint's thread did not answer", e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted", e);
        }
    }

    private Listener bind(InetSocketAddress address, Handler with) throws IOException {
        // The address's own family: an IPv4 address, the wildcard 0.0.0.0 among them, never takes
        // IPv6 connections (the JDK's default socket is IPv6 with IPv4 mapped in).
        ServerSocketChannel server = ServerSocketChannel.open(address.getAddress() instanceof java.net.Inet6Address
                ? StandardProtocolFamily.INET6 : StandardProtocolFamily.INET);
        try {
            server.setOption(StandardSocketOptions.SO_REUSEADDR, true);
            server.bind(address, 128);
            server.configureBlocking(false);
            server.register(selector, SelectionKey.OP_ACCEPT);
        } catch (IOException | RuntimeException e) {
            server.close();
            throw e;
        }
        listeners.put(server, with);
        return new Listener((InetSocketAddress) server.getLocalAddress(), server);
    }

    private void unbind(ServerSocketChannel server) {
        if (listeners.remove(server) == null) return;
        paused.remove(server);
        closeQuietly(server);
        for (Connection c : List.copyOf(connections.values())) {
            if (c.from == server) c.close();
        }
    }

    private void run() {
        while (true) {
            try {
                sayUnsaid();
                for (Runnable task; (task = tasks.poll()) != null; ) task.run();
                resume(System.nanoTime());
                // A listener left ready at the cap is taken up once the closed descriptors are gone.
                if (closing > 0) {
                    selector.selectNow();
                } else {
                    selector.select(nextDeadline());
                }
                closing = 0;
                long now = System.nanoTime();
                Iterator<SelectionKey> keys = selector.selectedKeys().iterator();
                while (keys.hasNext()) {
                    SelectionKey key = keys.next();
                    keys.remove();
                    if (!key.isValid()) continue;
                    if (key.channel() instanceof ServerSocketChannel server) {
                        accept(server, now);
                    } else if (key.attachment() instanceof Connection c) {
                        c.ready(key, now);
                    }
                }
                expire(System.nanoTime());
            } catch (Throwable e) {
                // One bad connection, a failed select or a full heap costs that round, never the loop.
                failed(e);
            }
        }
    }

    // Says the first failure of a run of them; a later one is said after something was answered.
    private void failed(Throwable e) {
        if (e instanceof IOException) return;  // a client's connection, or the select: nothing to tell
        if (failing) return;
        failing = true;
        unsaid = e;
        sayUnsaid();
    }

    private void sayUnsaid() {
        if (unsaid == null) return;
        try {
            Companion.say("the Prometheus endpoint could not serve a request (" + unsaid + "); it serves the next");
            unsaid = null;
        } catch (Throwable again) {
            // Nothing to say it with (no heap left): tried again at the next round.
        }
    }

    /** Milliseconds until the next connection's deadline; 0 (no limit) when none is open. */
    private long nextDeadline() {
        long next = Long.MAX_VALUE;
        for (Connection c : connections.values()) next = Math.min(next, c.deadline);
        for (long until : paused.values()) next = Math.min(next, until);
        if (next == Long.MAX_VALUE) return 0;
        return Math.max(1, TimeUnit.NANOSECONDS.toMillis(next - System.nanoTime()) + 1);
    }

    private void resume(long now) {
        for (var it = paused.entrySet().iterator(); it.hasNext(); ) {
            var e = it.next();
            if (now - e.getValue() < 0) continue;
            SelectionKey key = e.getKey().keyFor(selector);
            if (key != null && key.isValid()) key.interestOps(SelectionKey.OP_ACCEPT);
            it.remove();
        }
    }

    private void expire(long now) {
        List<Connection> late = new ArrayList<>();
        for (Connection c : connections.values()) {
            if (now - c.deadline >= 0) late.add(c);
        }
        for (Connection c : late) c.close();
    }

    private void accept(ServerSocketChannel server, long now) throws IOException {
        while (true) {
            if (connections.size() + closing >= MAX_CONNECTIONS) {
                // Full: one closed now, its descriptor let go by the next select, and then the
                // next connection is taken, never the other way round.
                if (closing == 0) evict();
                return;
            }
            SocketChannel channel;
            try {
                channel = server.accept();
            } catch (IOException e) {
                // Out of descriptors, most likely: listen again in a moment.
                server.keyFor(selector).interestOps(0);
                paused.put(server, now + TimeUnit.MILLISECONDS.toNanos(ACCEPT_PAUSE_MILLIS));
                return;
            }
            if (channel == null) return;
            try {
                channel.configureBlocking(false);
                channel.setOption(StandardSocketOptions.TCP_NODELAY, true);
                Connection c = new Connection(channel, server, now);
                c.key = channel.register(selector, SelectionKey.OP_READ, c);
                connections.put(channel, c);
            } catch (Throwable e) {
                // Not kept (a full heap, say): closed at once, and its descriptor counted until let go.
                boolean registered = channel.keyFor(selector) != null;
                closeQuietly(channel);
                if (registered) closing++;
                failed(e);
            }
        }
    }

    // The longest idle connection makes room; when none is idle, the one longest without a byte.
    private void evict() {
        Connection first = null;
        for (Connection c : connections.values()) {
            if (first == null) first = c;
            if (c.idle()) {
                c.close();
                return;
            }
        }
        if (first != null) first.close();
    }

    private static void closeQuietly(java.io.Closeable c) {
        try {
            c.close();
        } catch (IOException e) {
            // nothing left to do with it
        }
    }

    /** One client connection: its head as it arrives, then its answer as the client takes it. */
    private final class Connection {
        final SocketChannel channel;
        /** The listener that accepted it, whose handler answers it. */
        final ServerSocketChannel from;
        SelectionKey key;
        final ByteBuffer in = ByteBuffer.allocate(MAX_HEAD_BYTES);
        ByteBuffer out;
        boolean closeAfter;
        boolean draining;
        /** Line-end bytes ignored before the request line being read. */
        int blanks;
        /** When the connection is cut unless it moves on: idle, head or answer time. */
        long deadline;

        Connection(SocketChannel channel, ServerSocketChannel from, long now) {
            this.channel = channel;
            this.from = from;
            this.deadline = now + TimeUnit.MILLISECONDS.toNanos(IDLE_MILLIS);
        }

        boolean idle() {
            return draining || out == null && in.position() == 0;
        }

        void ready(SelectionKey k, long now) {
            try {
                if (k.isWritable()) {
                    write(now);
                } else if (k.isReadable()) {
                    read(now);
                }
            } catch (Throwable e) {
                close();
                failed(e);
            }
        }

        private void read(long now) throws IOException {
            if (draining) {
                in.clear();
                if (channel.read(in) < 0) close();
                in.clear();
                return;
            }
            connections.get(channel);  // touched: most recently active
            boolean wasEmpty = in.position() == 0;
            int n = channel.read(in);
            if (n < 0) {
                close();
                return;
            }
            if (wasEmpty && in.position() > 0) deadline = now + TimeUnit.MILLISECONDS.toNanos(HEAD_MILLIS);
            next(now);
        }

        // Answers the head in the buffer, if a whole one is there.
        private void next(long now) throws IOException {
            // Empty lines before a request line are ignored, as RFC 9112 asks of a server; a few
            // only, so that a client cannot hold a connection with a line end now and then.
            int blank = 0;
            while (blank < in.position() && (in.get(blank) == '\r' || in.get(blank) == '\n')) blank++;
            if (blank > 0) {
                blanks += blank;
                if (blanks > MAX_BLANK_BYTES) {
                    answer(Response.text(400, "bad request\n"), null, true, now);
                    return;
                }
                in.limit(in.position()).position(blank);
                in.compact();
                if (in.position() == 0) return;
            }
            int end = headEnd(in);
            if (end < 0) {
                if (!in.hasRemaining()) answer(Response.text(431, "request head longer than " + MAX_HEAD_BYTES + " bytes\n"), null, true, now);
                return;
            }
            String head = new String(in.array(), 0, end, StandardCharsets.ISO_8859_1);
            // What follows the head is the next request, or a body that is never read.
            in.limit(in.position()).position(end);
            in.compact();
            blanks = 0;
            Request request = parse(head);
            if (request == null) {
                answer(Response.text(400, "bad request\n"), null, true, now);
                return;
            }
            String length = request.header("content-length");
            boolean body = length != null && Long.parseLong(length) != 0 || request.header("transfer-encoding") != null;
            boolean close = body || !request.version().equals("HTTP/1.1")
                    || "close".equalsIgnoreCase(request.header("connection"));
            Response response;
            Handler h = listeners.get(from);
            try {
                response = h == null ? Response.text(503, "the endpoint is closing\n") : h.answer(request);
            } catch (Throwable e) {
                failed(e);
                response = Response.text(500, "the profiler could not be read: " + e + "\n");
            }
            answer(response, request, close, now);
            if (response.status() == 200) failing = false;
        }

        private void answer(Response r, Request request, boolean close, long now) throws IOException {
            boolean head = request != null && request.method().equals("HEAD");
            StringBuilder b = new StringBuilder(160).append("HTTP/1.1 ").append(r.status()).append(' ').append(reason(r.status()))
                    .append("\r\nContent-Type: ").append(r.contentType())
                    .append("\r\nContent-Length: ").append(r.body().length);
            for (Map.Entry<String, String> e : r.headers().entrySet()) b.append("\r\n").append(e.getKey()).append(": ").append(e.getValue());
            if (close) b.append("\r\nConnection: close");
            byte[] top = b.append("\r\n\r\n").toString().getBytes(StandardCharsets.ISO_8859_1);
            out = ByteBuffer.allocate(top.length + (head ? 0 : r.body().length));
            out.put(top);
            if (!head) out.put(r.body());
            out.flip();
            closeAfter = close;
            deadline = now + TimeUnit.MILLISECONDS.toNanos(WRITE_MILLIS);
            write(now);
        }

        private void write(long now) throws IOException {
            channel.write(out);
            if (out.hasRemaining()) {
                key.interestOps(SelectionKey.OP_WRITE);
                return;
            }
            out = null;
            if (closeAfter) {
                // The answer is out; what the client still sends (a body) is read and dropped until it
                // closes its side or the linger ends, since closing on unread bytes resets the answer.
                channel.shutdownOutput();
                draining = true;
                in.clear();
                key.interestOps(SelectionKey.OP_READ);
                deadline = now + TimeUnit.MILLISECONDS.toNanos(LINGER_MILLIS);
                return;
            }
            key.interestOps(SelectionKey.OP_READ);
            deadline = now + TimeUnit.MILLISECONDS.toNanos(in.position() == 0 ? IDLE_MILLIS : HEAD_MILLIS);
            // A pipelined request already read.
            if (in.position() > 0) next(now);
        }

        void close() {
            if (connections.remove(channel) == null) return;
            if (key != null) {
                key.cancel();
                closing++;
            }
            closeQuietly(channel);
        }
    }

    /** Where the head ends (after its blank line), or -1 while it is incomplete. */
    static int headEnd(ByteBuffer in) {
        byte[] a = in.array();
        int n = in.position();
        for (int i = 0; i + 1 < n; i++) {
            if (a[i] == '\n') {
                if (a[i + 1] == '\n') return i + 2;
                if (i + 2 < n && a[i + 1] == '\r' && a[i + 2] == '\n') return i + 3;
            }
        }
        return -1;
    }

    /**
     * The request line and headers; null when they are not HTTP/1.x, or when the body's length is
     * ambiguous: a Content-Length given twice (even the same), one that is no plain number, or
     * one beside a Transfer-Encoding, which a proxy in front may read otherwise.
     */
    static Request parse(String head) {
        String[] lines = head.split("\r?\n");
        String[] first = lines[0].split(" ", -1);
        if (first.length != 3 || first[0].isEmpty() || !first[2].matches("HTTP/1\\.[01]")) return null;
        if (!first[0].chars().allMatch(c -> c >= 'A' && c <= 'Z')) return null;
        String target = first[1];
        if (!target.startsWith("/")) return null;
        try {
            new java.net.URI(target);
        } catch (java.net.URISyntaxException e) {
            return null;
        }
        Map<String, String> headers = new LinkedHashMap<>();
        for (int i = 1; i < lines.length; i++) {
            if (lines[i].isEmpty()) continue;
            int colon = lines[i].indexOf(':');
            if (colon <= 0) return null;
            String name = lines[i].substring(0, colon).trim().toLowerCase(Locale.ROOT);
            String value = lines[i].substring(colon + 1).trim();
            if (headers.put(name, value) != null && name.equals("content-length")) return null;
        }
        String length = headers.get("content-length");
        if (length != null && (!length.matches("[0-9]{1,18}") || headers.containsKey("transfer-encoding"))) return null;
        return new Request(first[0], target, first[2], headers);
    }

    private static String reason(int status) {
        return switch (status) {
            case 200 -> "OK";
            case 400 -> "Bad Request";
            case 404 -> "Not Found";
            case 405 -> "Method Not Allowed";
            case 431 -> "Request Header Fields Too Large";
            case 500 -> "Internal Server Error";
            case 503 -> "Service Unavailable";
            default -> "Status";
        };
    }
}
