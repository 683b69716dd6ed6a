package jvmprof.bench;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import javax.servlet.http.HttpServlet;
import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;

/**
 * A request that borrows one of a few shared resources, handed out under the pool's monitor as
 * older connection pools do: a request that finds none free waits for one. Under load some of the
 * requests wait, so the server sees a steady flow of monitor waits beside its own work.
 */
public final class PoolServlet extends HttpServlet {
    private static final long serialVersionUID = 1L;
    private final Object lock = new Object();
    private int free = Integer.getInteger("jvmprof.bench.pool", 2);

    @Override
    protected void doGet(HttpServletRequest request, HttpServletResponse response) throws IOException {
        try {
            synchronized (lock) {
                while (free == 0) lock.wait();
                free--;
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            response.sendError(503);
            return;
        }
        byte[] digest;
        try {
            digest = work(request.getRequestURI(), 16);
        } finally {
            synchronized (lock) {
                free++;
                lock.notify();
            }
        }
        // As much work again without the resource: the server's cores stay busy while some wait.
        byte[] more = work(request.getRequestURI(), 32);
        response.setContentType("text/plain");
        response.getWriter().printf("%02x%02x%n", digest[0], more[0]);
    }

    private static byte[] work(String text, int rounds) {
        try {
            MessageDigest md = MessageDigest.getInstance("SHA-256");
            byte[] block = text.getBytes(StandardCharsets.UTF_8);
            for (int i = 0; i < rounds; i++) md.update(block);
            return md.digest();
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }
}
