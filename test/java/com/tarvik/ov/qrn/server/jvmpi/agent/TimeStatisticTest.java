package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import java.lang.management.ManagementFactory;
import java.util.Set;
import javax.management.JMX;
import javax.management.MBeanServer;
import javax.management.ObjectName;
import javax.management.openmbean.CompositeData;
import org.junit.jupiter.api.Test;

/** The MXBean's form of a time statistic, through the JDK's own MXBean mapping. */
class TimeStatisticTest {
    public interface ProbeMXBean {
        TimeStatistic getFull();

        TimeStatistic getEmpty();
    }

    @Test
    void mapsToCompositeDataWithTheDerivedValuesAndBack() throws Exception {
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        ObjectName name = new ObjectName("jvmprof.test:type=TimeStatisticProbe");
        StatData full = new StatData(3, 10, 162, 182, 26444);
        Distribution samples = Distribution.fromSamples(10_400, 10_100, 162_300);
        ProbeMXBean bean = new ProbeMXBean() {
            @Override
            public TimeStatistic getFull() {
                return TimeStatistic.of(full, samples);
            }

            @Override
            public TimeStatistic getEmpty() {
                return TimeStatistic.of(StatData.EMPTY, Distribution.EMPTY);
            }
        };
        server.registerMBean(bean, name);
        try {
            CompositeData d = (CompositeData) server.getAttribute(name, "Full");
            assertEquals(Set.of("count", "min", "max", "total", "sumSq", "mean", "stddev",
                    "p50Micros", "p90Micros", "p99Micros", "p999Micros", "maxMicros"), d.getCompositeType().keySet());
            assertEquals(3L, d.get("count"));
            assertEquals(10L, d.get("min"));
            assertEquals(162L, d.get("max"));
            assertEquals(182L, d.get("total"));
            assertEquals(26444L, d.get("sumSq"));
            assertEquals(full.mean(), (Double) d.get("mean"));
            assertEquals(full.stddev(), (Double) d.get("stddev"));
            // Rank 2 of 3 for p50 (the top of its bucket, [10240, 10752)), rank 3 for the others.
            assertEquals(10_751L, d.get("p50Micros"));
            assertEquals(162_300L, d.get("p90Micros"));
            assertEquals(162_300L, d.get("p99Micros"));
            assertEquals(162_300L, d.get("p999Micros"));
            assertEquals(162_300L, d.get("maxMicros"));

            CompositeData e = (CompositeData) server.getAttribute(name, "Empty");
            assertEquals(-1L, e.get("min"));
            assertTrue(Double.isNaN((Double) e.get("mean")) && Double.isNaN((Double) e.get("stddev")));
            assertEquals(0L, e.get("p99Micros"));
            assertEquals(0L, e.get("maxMicros"));

            // A proxy, as a Java client over JMX would use, rebuilds the record.
            assertEquals(TimeStatistic.of(full, samples), JMX.newMXBeanProxy(server, name, ProbeMXBean.class).getFull());
        } finally {
            server.unregisterMBean(name);
        }
    }
}
