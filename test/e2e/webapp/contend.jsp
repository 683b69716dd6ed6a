<%@ page session="false" contentType="text/plain" %><%!
    // One monitor that every request of this page holds for a while: requests queue for it.
    static final class ContendedLock {}
    static final Object LOCK = new ContendedLock();
    static long held;
%><%
    for (int i = 0; i < 4; i++) {
        synchronized (LOCK) {
            long until = System.nanoTime() + 200_000;
            while (System.nanoTime() < until) Thread.onSpinWait();
            held++;
        }
    }
    out.print("held " + held + "\n");
%>
