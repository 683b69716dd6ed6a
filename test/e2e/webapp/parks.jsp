<%@ page session="false" contentType="text/plain" import="java.lang.management.*,javax.management.*,javax.management.openmbean.CompositeData,java.nio.file.*,java.time.Duration,java.util.*,jdk.jfr.Recording,jdk.jfr.consumer.*" %><%!
    static final String NO_BLOCKER = "(no blocker)";

    // The profiler's parks by blocker class (and in all), through its MXBean.
    static Map<String, Long> agent(MBeanServer server, ObjectName profiler) throws Exception {
        Map<String, Long> r = new TreeMap<>();
        r.put("total", (Long) server.getAttribute(profiler, "Parks"));
        for (CompositeData e : (CompositeData[]) server.getAttribute(profiler, "ParkedClasses")) {
            r.merge((String) e.get("name"), (Long) e.get("count"), Long::sum);
        }
        return r;
    }
%><%
    // start: Flight Recorder's jdk.ThreadPark at threshold 0 beside the profiler, and the profiler's
    // values then; stop: both since start, by blocker class. The companion's own threads (jvmprof-*),
    // which the profiler leaves out, are left out of the recording's counts too.
    MBeanServer server = ManagementFactory.getPlatformMBeanServer();
    ObjectName profiler = new ObjectName("com.tarvik.ov.qrn.server.jvmpi:type=JvmProfiler");
    if ("start".equals(request.getParameter("do"))) {
        Recording rec = new Recording();
        rec.enable("jdk.ThreadPark").withThreshold(Duration.ZERO).withoutStackTrace();
        rec.setToDisk(true);
        rec.start();
        application.setAttribute("jvmprof.parks.recording", rec);
        application.setAttribute("jvmprof.parks.before", agent(server, profiler));
        out.print("started\n");
        return;
    }
    Recording rec = (Recording) application.getAttribute("jvmprof.parks.recording");
    @SuppressWarnings("unchecked")
    Map<String, Long> before = (Map<String, Long>) application.getAttribute("jvmprof.parks.before");
    Map<String, Long> after = agent(server, profiler);
    rec.stop();
    Path file = Files.createTempFile("jvmprof-parks", ".jfr");
    rec.dump(file);
    rec.close();
    Map<String, Long> jfr = new TreeMap<>();
    long own = 0;
    for (RecordedEvent e : RecordingFile.readAllEvents(file)) {
        if (!e.getEventType().getName().equals("jdk.ThreadPark")) continue;
        RecordedThread t = e.getThread();
        if (t != null && t.getJavaName() != null && t.getJavaName().startsWith("jvmprof-")) {
            own++;
            continue;
        }
        RecordedClass c = e.getClass("parkedClass");
        jfr.merge(c == null ? NO_BLOCKER : c.getName(), 1L, Long::sum);
        jfr.merge("total", 1L, Long::sum);
    }
    Files.deleteIfExists(file);
    out.print("jfr.own=" + own + "\n");
    for (Map.Entry<String, Long> e : jfr.entrySet()) out.print("jfr." + e.getKey() + "=" + e.getValue() + "\n");
    for (Map.Entry<String, Long> e : after.entrySet()) {
        out.print("agent." + e.getKey() + "=" + (e.getValue() - before.getOrDefault(e.getKey(), 0L)) + "\n");
    }
%>
