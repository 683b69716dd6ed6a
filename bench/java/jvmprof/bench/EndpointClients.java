package jvmprof.bench;

import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.InputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.Executors;
import java.util.concurrent.TimeUnit;

/**
 * Hostile clients against an HTTP endpoint on loopback, for comparing servers: 50 clients that
 * send their heads a byte a second, one that announces a body it never sends, 1,000 idle
 * connections. Beside each, fresh-connection scrapes with a 6 s limit; prints the slowest
 * scrape per case, the server's descriptors and threads. Measures, asserts nothing.
 *
 * <p>{@code EndpointClients serve-jdk MODE PORT}: the JDK's HttpServer serving a 20 kB body at
 * /metrics, MODE {@code dispatcher} (no executor: each exchange on the dispatcher thread),
 * {@code pool8} (a fixed pool of 8) or {@code cached} (a thread per busy exchange).
 * {@code EndpointClients clients LABEL PORT PID}: the clients against 127.0.0.1:PORT, served by
 * process PID.
 */
public final class EndpointClients {
    private EndpointClients() {}

    static final byte[] GET = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".getBytes(StandardCharsets.ISO_8859_1);

    public static void main(String[] args) throws Exception {
        if (args[0].equals("serve-jdk")) {
            serveJdk(args[1], Integer.parseInt(args[2]));
        } else {
            clients(args[1], Integer.parseInt(args[2]), Long.parseLong(args[3]));
        }
    }

    static void serveJdk(String mode, int port) throws Exception {
        byte[] body = "x".repeat(20_000).getBytes(StandardCharsets.UTF_8);
        HttpServer server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 128);
        server.createContext("/metrics", exchange -> {
            try (exchange) {
                exchange.sendResponseHeaders(200, body.length);
                exchange.getResponseBody().write(body);
            }
        });
        switch (mode) {
            case "pool8" -> server.setExecutor(Executors.newFixedThreadPool(8));
            case "cached" -> server.setExecutor(Executors.newCachedThreadPool());
            default -> { }
        }
        server.start();
        System.out.println("ready");
        System.out.flush();
        Thread.sleep(Long.MAX_VALUE);
    }

    static void clients(String label, int port, long pid) throws Exception {
        InetSocketAddress address = new InetSocketAddress("127.0.0.1", port);
        StringBuilder row = new StringBuilder("| ").append(label);
        // 50 clients trickling their heads.
        List<Socket> slow = open(address, 50);
        long worst = 0;
        for (int second = 0; second < 4; second++) {
            for (Socket s : slow) write(s, GET[second]);
            worst = Math.max(worst, scrape(address));
            Thread.sleep(1000);
        }
        row.append(" | ").append(ms(worst)).append(" | ").append(threads(pid));
        close(slow);
        Thread.sleep(6000);
        // A body announced and never sent.
        try (Socket s = new Socket()) {
            s.connect(address, 5000);
            s.getOutputStream().write("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n"
                    .getBytes(StandardCharsets.ISO_8859_1));
            Thread.sleep(100);
            row.append(" | ").append(ms(scrape(address)));
        }
        Thread.sleep(6000);
        // 1,000 idle connections.
        List<Socket> idle = open(address, 1000);
        Thread.sleep(500);
        row.append(" | ").append(ms(scrape(address))).append(" | ").append(descriptors(pid)).append(" | ").append(threads(pid)).append(" |");
        close(idle);
        System.out.println(row);
    }

    static String ms(long millis) {
        return millis < 0 ? "no answer in 6 s" : millis + " ms";
    }

    /** One GET on a fresh connection: ms to the status line, -1 when none came in 6 s. */
    static long scrape(InetSocketAddress address) {
        long start = System.nanoTime();
        try (Socket s = new Socket()) {
            s.connect(address, 6000);
            s.setSoTimeout(6000);
            s.getOutputStream().write(GET);
            InputStream in = s.getInputStream();
            int c;
            while ((c = in.read()) != -1 && c != '\n') { }
            if (c == -1) return -1;
            return TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
        } catch (IOException e) {
            return -1;
        }
    }

    static List<Socket> open(InetSocketAddress address, int n) throws IOException {
        List<Socket> sockets = new ArrayList<>();
        for (int i = 0; i < n; i++) {
            Socket s = new Socket();
            s.connect(address, 5000);
            sockets.add(s);
        }
        return sockets;
    }

    static void write(Socket s, byte b) {
        try {
            s.getOutputStream().write(b);
        } catch (IOException e) {
            // cut off by the server
        }
    }

    static void close(List<Socket> sockets) throws IOException {
        for (Socket s : sockets) s.close();
    }

    static long descriptors(long pid) {
        try (var fds = Files.list(Path.of("/proc", Long.toString(pid), "fd"))) {
            return fds.count();
        } catch (IOException e) {
            return -1;
        }
    }

    static String threads(long pid) {
        try {
            for (String line : Files.readAllLines(Path.of("/proc", Long.toString(pid), "status"))) {
                if (line.startsWith("Threads:")) return line.substring(8).trim();
            }
        } catch (IOException e) {
            // gone
        }
        return "?";
    }
}
