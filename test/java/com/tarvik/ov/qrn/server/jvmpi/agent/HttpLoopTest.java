package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.net.ConnectException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

/** The endpoint's server on loopback, in this JVM: framing it refuses, a handler that throws, the families it binds. */
class HttpLoopTest {
    static final String GET = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
    static final String LAST = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

    private static HttpLoop.Response ok(HttpLoop.Request request) {
        return new HttpLoop.Response(200, "text/plain", "ok\n".getBytes(StandardCharsets.UTF_8), Map.of());
    }

    /** Every status the connection carried before it ended, reading each answer by its length. */
    static List<Integer> statuses(InetSocketAddress address, String request) throws IOException {
        try (Socket s = new Socket()) {
            s.connect(address, 5000);
            s.setSoTimeout(5000);
            s.getOutputStream().write(request.getBytes(StandardCharsets.ISO_8859_1));
            InputStream in = s.getInputStream();
            List<Integer> got = new ArrayList<>();
            for (String status; (status = line(in)) != null; ) {
                got.add(Integer.parseInt(status.substring(9, 12)));
                int length = 0;
                for (String h; !(h = line(in)).isEmpty(); ) {
                    if (h.startsWith("Content-Length: ")) length = Integer.parseInt(h.substring(16));
                }
                in.readNBytes(length);
            }
            return got;
        }
    }

    private static String line(InputStream in) throws IOException {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        for (int c; (c = in.read()) != '\n'; ) {
            if (c < 0) return b.size() == 0 ? null : b.toString(StandardCharsets.ISO_8859_1);
            if (c != '\r') b.write(c);
        }
        return b.toString(StandardCharsets.ISO_8859_1);
    }

    // A body whose length two readers could tell apart is refused once and the connection closed:
    // the bytes behind the head are never read as a request of their own.
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "a length, then another     | Content-Length: 25\\r\\nContent-Length: 0\\r\\n | 400",
        "the same length twice      | Content-Length: 25\\r\\nContent-Length: 25\\r\\n | 400",
        "a list of lengths          | Content-Length: 25, 25\\r\\n | 400",
        "a signed length            | Content-Length: +25\\r\\n | 400",
        "chunked beside a length    | Transfer-Encoding: chunked\\r\\nContent-Length: 25\\r\\n | 400",
        "one length                 | Content-Length: 25\\r\\n | 200",
    })
    void anAmbiguousBodyLengthIsABadRequestAndTheEnd(String name, String headers, int status) throws Exception {
        HttpLoop.Listener listener = HttpLoop.serve(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), HttpLoopTest::ok);
        try {
            String smuggled = "GET /metrics HTTP/1.1\r\n\r\n";  // 25 bytes: the body, or a second request
            assertEquals(List.of(status), statuses(listener.address(), GET + headers.replace("\\r\\n", "\r\n") + "\r\n" + smuggled));
        } finally {
            listener.close();
        }
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = '|', value = {
        "an empty line first     | \\r\\n                  | 200",
        "two, LF only            | \\n\\n                  | 200",
        "two, CRLF               | \\r\\n\\r\\n              | 200",
        "three                   | \\r\\n\\r\\n\\r\\n          | 400",
    })
    void emptyLinesBeforeARequestAreIgnoredAFewOnly(String name, String before, int status) throws Exception {
        HttpLoop.Listener listener = HttpLoop.serve(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), HttpLoopTest::ok);
        try {
            String lead = before.replace("\\r", "\r").replace("\\n", "\n");
            // On a kept connection too, between two requests.
            List<Integer> expected = status == 200 ? List.of(200, 200) : List.of(400);
            assertEquals(expected, statuses(listener.address(), lead + GET + "\r\n" + lead + LAST));
        } finally {
            listener.close();
        }
    }

    @Test
    void aHandlerThatThrowsCostsThatRequestAndIsSaidOncePerRunOfFailures() throws Exception {
        AtomicInteger calls = new AtomicInteger();
        List<Boolean> failing = List.of(true, true, false, true, false);
        HttpLoop.Handler handler = request -> {
            if (failing.get(calls.getAndIncrement())) throw new OutOfMemoryError("injected");
            return ok(request);
        };
        PrintStream err = System.err;
        ByteArrayOutputStream said = new ByteArrayOutputStream();
        System.setErr(new PrintStream(said, true, StandardCharsets.UTF_8));
        List<List<Integer>> got = new ArrayList<>();
        HttpLoop.Listener listener = HttpLoop.serve(new InetSocketAddress(InetAddress.getLoopbackAddress(), 0), handler);
        try {
            for (int i = 0; i < failing.size(); i++) got.add(statuses(listener.address(), LAST));
        } finally {
            listener.close();
            System.setErr(err);
        }
        assertEquals(List.of(List.of(500), List.of(500), List.of(200), List.of(500), List.of(200)), got);
        String line = "jvmprof-agent: the Prometheus endpoint could not serve a request (java.lang.OutOfMemoryError: injected);"
                + " it serves the next";
        assertEquals(List.of(line, line), said.toString(StandardCharsets.UTF_8).lines().toList());
    }

    @Test
    void theIpv4WildcardTakesNoIpv6AndTheIpv6OneTakesBoth() throws Exception {
        assumeTrue(ipv6Loopback(), "no IPv6 loopback here");
        HttpLoop.Listener v4 = HttpLoop.serve(new InetSocketAddress("0.0.0.0", 0), HttpLoopTest::ok);
        try {
            int port = v4.address().getPort();
            assertEquals(List.of(200), statuses(new InetSocketAddress("127.0.0.1", port), LAST));
            assertThrows(ConnectException.class, () -> statuses(new InetSocketAddress("::1", port), LAST));
        } finally {
            v4.close();
        }
        HttpLoop.Listener v6 = HttpLoop.serve(new InetSocketAddress("::", 0), HttpLoopTest::ok);
        try {
            int port = v6.address().getPort();
            assertEquals(List.of(200), statuses(new InetSocketAddress("::1", port), LAST));
            assertEquals(List.of(200), statuses(new InetSocketAddress("127.0.0.1", port), LAST));
        } finally {
            v6.close();
        }
    }

    private static boolean ipv6Loopback() {
        try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getByName("::1"))) {
            return s.isBound();
        } catch (IOException e) {
            return false;
        }
    }
}
