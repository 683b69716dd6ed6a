<%@ page session="false" contentType="text/plain" import="java.lang.management.*,javax.management.*,javax.management.openmbean.CompositeData,java.nio.file.*,java.util.*" %><%@ include file="counter.jspf" %><%!
    // One reading of the profiler (through its MXBean) and of the JVM's own accounting.
    static List<Long> reading(MBeanServer server, ObjectName profiler, java.util.concurrent.atomic.AtomicLong waits)
            throws Exception {
        List<Long> r = new ArrayList<>();
        for (String counter : new String[] {"GcCount", "ThreadsStarted", "ThreadsEnded", "MonitorWaits", "MonitorContendedEnters"}) {
            r.add((Long) server.getAttribute(profiler, counter));
        }
        for (String time : new String[] {"GcInterval", "GcDuration", "MonitorWaitTime"}) {
            CompositeData d = (CompositeData) server.getAttribute(profiler, time);
            r.add((Long) d.get("count"));
            r.add((Long) d.get("total"));
        }
        ThreadMXBean threads = ManagementFactory.getThreadMXBean();
        r.add(threads.getTotalStartedThreadCount());
        r.add((long) threads.getThreadCount());
        r.add(waits.get());
        // The JVM's reference threads wait on a monitor on JDK 17 when collections wake them:
        // their waited counts bound those waits from above.
        long reference = 0;
        for (ThreadInfo info : threads.getThreadInfo(threads.getAllThreadIds(), 0)) {
            if (info != null && (info.getThreadName().equals("Finalizer") || info.getThreadName().equals("Common-Cleaner"))) {
                reference += info.getWaitedCount();
            }
        }
        r.add(reference);
        // The JVM's own count of blocked monitor enters, over the live threads (the server's pool
        // threads live through the load), and the agent's entry for the page's lock class.
        long blocked = 0;
        for (ThreadInfo info : threads.getThreadInfo(threads.getAllThreadIds(), 0)) {
            if (info != null) blocked += info.getBlockedCount();
        }
        r.add(blocked);
        long lockClass = 0;
        for (CompositeData e : (CompositeData[]) server.getAttribute(profiler, "MonitorContendedClasses")) {
            if (((String) e.get("name")).endsWith("contend_jsp$ContendedLock")) lockClass += (Long) e.get("count");
        }
        r.add(lockClass);
        List<String> log = Files.readAllLines(Path.of(System.getProperty("jvmprof.test.gclog")));
        r.add((long) log.size());
        return r;
    }
%><%
    // Read until nothing moves for 50 ms, so that every value belongs to the same moment.
    MBeanServer server = ManagementFactory.getPlatformMBeanServer();
    ObjectName profiler = new ObjectName("com.tarvik.ov.qrn.server.jvmpi:type=JvmProfiler");
    List<Long> before = reading(server, profiler, waits);
    for (int attempt = 0; attempt < 200; attempt++) {
        Thread.sleep(50);
        List<Long> now = reading(server, profiler, waits);
        if (now.equals(before)) break;
        before = now;
    }
    String[] names = {"GcCount", "ThreadsStarted", "ThreadsEnded", "MonitorWaits", "MonitorContendedEnters",
            "GcInterval.count", "GcInterval.total", "GcDuration.count", "GcDuration.total", "MonitorWaitTime.count",
            "MonitorWaitTime.total", "jvm.threadsStarted", "jvm.liveThreads", "webapp.waits", "jvm.referenceThreadWaits",
            "jvm.blockedCount", "contended.lockClass", "gclog.lines"};
    for (int i = 0; i < names.length; i++) out.print(names[i] + "=" + before.get(i) + "\n");
%>
