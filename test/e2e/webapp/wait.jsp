<%@ page session="false" contentType="text/plain" %><%@ include file="counter.jspf" %><%
    // Timed waits that nobody notifies, each counted just before it begins.
    Object lock = new Object();
    for (int i = 0; i < 3; i++) {
        synchronized (lock) {
            waits.incrementAndGet();
            lock.wait(1);
        }
    }
    out.print("waits " + waits.get() + "\n");
%>
