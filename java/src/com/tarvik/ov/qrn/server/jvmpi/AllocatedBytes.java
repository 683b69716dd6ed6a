package com.tarvik.ov.qrn.server.jvmpi;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.management.ManagementFactory;

/**
 * The bytes that every thread has allocated in the heap, ended threads included, as the JVM
 * counts them for each thread: {@code com.sun.management.ThreadMXBean.getTotalThreadAllocatedBytes()}
 * (JDK 17.0.11 and later, 21 and later). Exact and continuous: it moves with every allocation, not
 * only at collections. Found by name, since the JDK 17 API that this side is built against does not
 * have it; a call allocates nothing.
 */
public final class AllocatedBytes {
    private static final MethodHandle TOTAL = find();

    private AllocatedBytes() {}

    private static MethodHandle find() {
        try {
            Class<?> type = Class.forName("com.sun.management.ThreadMXBean");
            Object bean = ManagementFactory.getThreadMXBean();
            if (!type.isInstance(bean)) return null;
            MethodHandle h = MethodHandles.publicLookup()
                    .findVirtual(type, "getTotalThreadAllocatedBytes", MethodType.methodType(long.class));
            return h.bindTo(bean);
        } catch (ReflectiveOperationException | LinkageError | SecurityException e) {
            return null;
        }
    }

    /** Whether this JVM counts them: the method is there and allocation accounting is on. */
    public static boolean available() {
        return total() >= 0;
    }

    /** Every thread's allocated bytes since the JVM started; -1 where the JVM does not count them. */
    public static long total() {
        if (TOTAL == null) return -1;
        try {
            return (long) TOTAL.invokeExact();
        } catch (UnsupportedOperationException e) {
            return -1;
        } catch (Throwable t) {
            return -1;
        }
    }
}
