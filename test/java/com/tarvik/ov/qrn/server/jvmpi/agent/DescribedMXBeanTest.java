package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import javax.management.MBeanAttributeInfo;
import javax.management.MBeanInfo;
import javax.management.MBeanOperationInfo;
import javax.management.MBeanParameterInfo;
import javax.management.MBeanServer;
import javax.management.ObjectName;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** What a JMX console shows of the MXBean as the companion registers it: no agent is needed to read its MBeanInfo. */
class DescribedMXBeanTest {
    static MBeanInfo info;

    @BeforeAll
    static void register() throws Exception {
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        ObjectName name = new ObjectName(JvmProfilerMXBean.OBJECT_NAME);
        assertEquals("MXBean " + JvmProfilerMXBean.OBJECT_NAME, JvmProfilerBean.register(new AgentControl()));
        info = server.getMBeanInfo(name);
    }

    @Test
    void theBeanAndEveryAttributeAndOperationHaveTheirOwnDescription() {
        assertTrue(info.getDescription().startsWith("The JvmProfAgent profiler"), info.getDescription());
        assertEquals("true", info.getDescriptor().getFieldValue("mxbean"), "still an MXBean");
        List<String> seen = new ArrayList<>();
        for (MBeanAttributeInfo a : info.getAttributes()) {
            seen.add(a.getName());
            assertFalse(a.getDescription().isBlank() || a.getDescription().equals(a.getName()), a.getName());
            assertFalse(a.getDescription().startsWith("Attribute exposed"), a.getName() + ": " + a.getDescription());
        }
        for (MBeanOperationInfo o : info.getOperations()) {
            seen.add(o.getName() + "()");
            assertFalse(o.getDescription().isBlank() || o.getDescription().startsWith("Operation exposed"), o.getName());
        }
        assertEquals(36, seen.size(), seen.toString());
    }

    @Test
    void quantitiesCarryTheirUnits() {
        Map<String, String> units = new HashMap<>();
        for (MBeanAttributeInfo a : info.getAttributes()) units.put(a.getName(), (String) a.getDescriptor().getFieldValue("units"));
        Map<String, String> expected = Map.of("GcCount", "pauses", "GcInterval", "ms", "GcDuration", "ms",
                "MonitorWaitTime", "ms", "MonitorWaits", "waits", "ThreadsStarted", "threads", "ThreadsEnded", "threads",
                "ObjectsAllocated", "objects", "ObjectsFreed", "objects", "ObjectsMoved", "objects");
        expected.forEach((attribute, unit) -> assertEquals(unit, units.get(attribute), attribute));
        for (MBeanAttributeInfo a : info.getAttributes()) {
            String unit = units.get(a.getName());
            // The description says the unit too, for consoles that do not show descriptor fields.
            if (unit != null) assertTrue(a.getDescription().contains(unit), a.getName() + ": " + a.getDescription());
        }
    }

    @Test
    void operationsHaveRealParameterNamesAndTheirImpact() {
        for (MBeanOperationInfo o : info.getOperations()) {
            switch (o.getName()) {
                case "enable", "disable", "reset" -> {
                    MBeanParameterInfo[] p = o.getSignature();
                    assertEquals(1, p.length, o.getName());
                    assertEquals("statistics", p[0].getName(), o.getName());
                    assertTrue(p[0].getDescription().contains("gc+19"), p[0].getDescription());
                    assertEquals(MBeanOperationInfo.ACTION, o.getImpact(), o.getName());
                }
                case "report" -> {
                    assertEquals(0, o.getSignature().length);
                    assertEquals(MBeanOperationInfo.INFO, o.getImpact());
                }
                default -> throw new AssertionError("unexpected operation " + o.getName());
            }
        }
    }
}
