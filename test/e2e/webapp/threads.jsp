<%@ page session="false" contentType="text/plain" %><%
    // Short threads; the page awaits their work with a latch, which parks (no monitor wait),
    // and does not join them, since a join on a live thread is a wait of its own.
    int n = 4;
    java.util.concurrent.CountDownLatch done = new java.util.concurrent.CountDownLatch(n);
    for (int i = 0; i < n; i++) {
        new Thread(() -> {
            byte[] work = new byte[1024];
            if (work.length > 0) done.countDown();
        }, "webapp-short").start();
    }
    done.await();
    out.print("threads " + n + "\n");
%>
