package driver;

import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.time.Duration;
import java.util.Arrays;
import java.util.Map;
import javax.management.Attribute;
import javax.management.MBeanServerConnection;
import javax.management.ObjectName;
import javax.management.openmbean.CompositeData;
import javax.management.remote.JMXConnector;
import javax.management.remote.JMXConnectorFactory;
import javax.management.remote.JMXServiceURL;
import launcher.Check;
import launcher.ChildProcess;
import launcher.Jvm;
import launcher.Result;

/**
 * Reads the profiler of another JVM through the JDK's JMX connector, as jconsole would, and
 * compares with that JVM's own Java API. The connector is opened on a free loopback port with
 * authentication and SSL off, which is acceptable only because it is bound to 127.0.0.1 for
 * the length of this test.
 */
final class JmxRemote {
    private JmxRemote() {}

    static void run(Check check) throws Exception {
        ChildProcess child = null;
        int port = 0;
        // A port found free can be taken before the child binds it: then try another.
        for (int attempt = 0; attempt < 3 && child == null; attempt++) {
            port = freeLoopbackPort();
            ChildProcess c = new Jvm().flags(Jvm.agentFlag(), Companion.companion(null),
                    "-Dcom.sun.management.jmxremote.port=" + port,
                    "-Dcom.sun.management.jmxremote.rmi.port=" + port,
                    "-Dcom.sun.management.jmxremote.host=127.0.0.1",
                    "-Djava.rmi.server.hostname=127.0.0.1",
                    "-Dcom.sun.management.jmxremote.authenticate=false",
                    "-Dcom.sun.management.jmxremote.ssl=false").start("probe.Probe", "serve");
            if (c.await("probe: ready", Companion.LIMIT) != null) {
                child = c;
            } else {
                System.err.println("the child did not get ready on port " + port + ":\n"
                        + c.finish(Duration.ofSeconds(10)).transcript());
            }
        }
        if (child == null) {
            check.fail("no child JVM with a JMX connector");
            return;
        }
        JMXServiceURL url = new JMXServiceURL("service:jmx:rmi:///jndi/rmi://127.0.0.1:" + port + "/jmxrmi");
        try (JMXConnector connector = JMXConnectorFactory.connect(url, Map.of())) {
            MBeanServerConnection server = connector.getMBeanServerConnection();
            ObjectName name = new ObjectName(Companion.MXBEAN);
            check.that(server.isRegistered(name), Companion.MXBEAN + " is registered in the other JVM");
            check.that(Companion.VERSION.equals(server.getAttribute(name, "Version")),
                    "Version from afar: " + server.getAttribute(name, "Version"));
            compare(check, server, name, child);
            switches(check, server, name, child);
        }
        Result r = child.finish(Duration.ofSeconds(30));
        check.that(r.clean(), "the child " + r.problem());
        if (!check.ok()) System.err.println(r.transcript());
    }

    // The connection itself starts threads and may collect, so the values are read on both sides of
    // the API's reading: remote before <= API <= remote after, for counts, totals and sums of squares.
    private static void compare(Check check, MBeanServerConnection server, ObjectName name, ChildProcess child) throws Exception {
        long[][] before = remote(server, name);
        child.send("snap");
        String line = child.await("probe: api ", Duration.ofSeconds(30));
        long[][] after = remote(server, name);
        if (line == null) {
            check.fail("no API values from the child");
            return;
        }
        String[] items = line.substring("probe: api ".length()).split(" ");
        // The API line holds JvmpiJni's ten, the first ten of ALL.
        for (int i = 0; i < items.length; i++) {
            String[] parts = items[i].split("=")[1].split(":");
            for (int k = 0; k < parts.length; k++) {
                long api = Long.parseLong(parts[k]);
                String what = Companion.ALL.get(i) + (parts.length > 1 ? "." + new String[] {"count", "total", "sumSq"}[k] : "");
                check.that(before[i][k] <= api && api <= after[i][k],
                        what + ": remote " + before[i][k] + " <= API " + api + " <= remote " + after[i][k]);
            }
        }
        check.that(after[0][0] >= 3 && after[6][0] >= 8 && after[8][0] >= 5,
                "the workload shows: GcCount " + after[0][0] + ", ThreadsStarted " + after[6][0] + ", MonitorWaits " + after[8][0]);
        CompositeData wait = (CompositeData) server.getAttribute(name, "MonitorWaitTime");
        long count = (Long) wait.get("count");
        check.that(count > 0 && Math.abs((Double) wait.get("mean") - (double) (Long) wait.get("total") / count) < 1e-9,
                "MonitorWaitTime mean is total / count: " + wait);
    }

    /**
     * Per statistic: {value} for a counter, {count, total, sumSq} for a time statistic, and for the
     * contended classes the count of each entry.
     */
    private static long[][] remote(MBeanServerConnection server, ObjectName name) throws Exception {
        long[][] values = new long[Companion.ALL.size()][];
        for (int i = 0; i < Companion.ALL.size(); i++) {
            Object v = server.getAttribute(name, Companion.ALL.get(i));
            if (v instanceof CompositeData d) {
                values[i] = new long[] {(Long) d.get("count"), (Long) d.get("total"), (Long) d.get("sumSq")};
            } else if (v instanceof CompositeData[] rows) {
                values[i] = java.util.Arrays.stream(rows).mapToLong(r -> (Long) r.get("count")).toArray();
            } else {
                values[i] = new long[] {(Long) v};
            }
        }
        return values;
    }

    // Operations and the debug attribute from afar reach the other JVM's agent.
    private static void switches(Check check, MBeanServerConnection server, ObjectName name, ChildProcess child) throws Exception {
        server.invoke(name, "disable", new Object[] {"gc"}, new String[] {String.class.getName()});
        check.that(!Arrays.asList((String[]) server.getAttribute(name, "EnabledStatistics")).contains("GcCount"),
                "disable(gc) from afar takes GcCount out");
        check.that((Long) server.getAttribute(name, "GcCount") == 0, "disable(gc) from afar resets GcCount");

        server.setAttribute(name, new Attribute("Debug", true));
        server.getAttribute(name, "GcCount");
        check.that(child.await("OrvandaleJvmProfiler> getNumGCCalls = ", Duration.ofSeconds(30)) != null,
                "Debug=true from afar turns the agent's trace texts on in the other JVM");
        server.setAttribute(name, new Attribute("Debug", false));
    }

    private static int freeLoopbackPort() throws IOException {
        try (ServerSocket s = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            return s.getLocalPort();
        }
    }
}
