package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.lang.management.ManagementFactory;
import java.util.HashMap;
import java.util.Map;
import javax.management.AttributeNotFoundException;
import javax.management.JMX;
import javax.management.MBeanAttributeInfo;
import javax.management.MBeanServer;
import javax.management.ObjectName;
import javax.management.RuntimeMBeanException;
import javax.management.StandardMBean;
import org.junit.jupiter.api.Test;

/** The statistics' attributes that the table adds to the MXBean: named, typed and mapped as MXBean getters would be. */
class StatisticsMXBeanTest {
    /** The getters the attributes stand for, as a client's interface would declare them. */
    public interface ClientView {
        long getGcCount();

        long getMonitorContendedEnters();

        TimeStatistic getGcInterval();

        TimeStatistic getMonitorWaitTime();

        ContendedClasses.Entry[] getMonitorContendedClasses();
    }

    static final TimeStatistic TIME = TimeStatistic.of(new StatData(3, 10, 162, 182, 26444),
            Distribution.fromSamples(10_400, 10_100, 162_300));
    static final ContendedClasses.Entry[] CLASSES = {new ContendedClasses.Entry("a.Lock", 4, 900, 500),
        new ContendedClasses.Entry(ContendedClasses.OTHERS, 1, 2, 2)};

    static Object read(Statistic s) {
        return switch (s.kind()) {
            case COUNTER -> s == Statistic.GC_COUNT ? (Object) new IllegalStateException("no agent") : (long) s.id() * 10;
            case TIME -> TIME;
            case TABLE -> CLASSES;
        };
    }

    @Test
    void everyRowIsAnAttributeThatAClientReadsAsItsGetter() throws Exception {
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        ObjectName name = new ObjectName("jvmprof.test:type=StatisticsMXBeanTest");
        StandardMBean rest = new DescribedMXBean<>(new JvmProfilerBean(new AgentControl()), JvmProfilerMXBean.class);
        server.registerMBean(new StatisticsMXBean(rest, s -> {
            Object v = read(s);
            if (v instanceof RuntimeException e) throw e;
            return v;
        }), name);
        try {
            ClientView client = JMX.newMXBeanProxy(server, name, ClientView.class);
            assertEquals(210, client.getMonitorContendedEnters());
            assertEquals(TIME, client.getGcInterval());
            assertEquals(TIME, client.getMonitorWaitTime());
            assertArrayEquals(CLASSES, client.getMonitorContendedClasses());
            // A read that fails reaches the client as a getter's exception does.
            RuntimeMBeanException e = assertThrows(RuntimeMBeanException.class, () -> server.getAttribute(name, "GcCount"));
            assertEquals("no agent", e.getCause().getMessage());
            assertThrows(AttributeNotFoundException.class,
                    () -> server.setAttribute(name, new javax.management.Attribute("GcCount", 1L)));

            // Each attribute's type and open type are a getter's of its kind.
            Map<String, MBeanAttributeInfo> getters = new HashMap<>();
            for (MBeanAttributeInfo a : new StandardMBean(new ClientView() {
                public long getGcCount() { return 0; }
                public long getMonitorContendedEnters() { return 0; }
                public TimeStatistic getGcInterval() { return TIME; }
                public TimeStatistic getMonitorWaitTime() { return TIME; }
                public ContendedClasses.Entry[] getMonitorContendedClasses() { return CLASSES; }
            }, ClientView.class, true).getMBeanInfo().getAttributes()) {
                getters.put(a.getName(), a);
            }
            Map<String, MBeanAttributeInfo> attributes = new HashMap<>();
            for (MBeanAttributeInfo a : server.getMBeanInfo(name).getAttributes()) attributes.put(a.getName(), a);
            for (Statistic s : Statistic.values()) {
                MBeanAttributeInfo a = attributes.get(s.identifier());
                MBeanAttributeInfo like = getters.get(switch (s.kind()) {
                    case COUNTER -> "GcCount";
                    case TIME -> "GcInterval";
                    case TABLE -> "MonitorContendedClasses";
                });
                assertEquals(like.getType(), a.getType(), s.identifier());
                assertEquals(like.getDescriptor().getFieldValue("openType"), a.getDescriptor().getFieldValue("openType"), s.identifier());
                assertEquals(StatisticsMXBean.describe(s), a.getDescription());
                assertTrue(a.isReadable() && !a.isWritable(), s.identifier() + " is read-only");
            }
        } finally {
            server.unregisterMBean(name);
        }
    }
}
