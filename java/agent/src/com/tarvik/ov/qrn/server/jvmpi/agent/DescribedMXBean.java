package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.agent.JvmProfilerMXBean.Description;
import com.tarvik.ov.qrn.server.jvmpi.agent.JvmProfilerMXBean.Param;
import java.lang.reflect.Method;
import javax.management.MBeanAttributeInfo;
import javax.management.MBeanInfo;
import javax.management.MBeanOperationInfo;
import javax.management.MBeanParameterInfo;
import javax.management.StandardMBean;

/**
 * An MXBean whose MBeanInfo carries the {@link Description}s and {@link Param} names of its
 * interface, where the plain MXBean would show generic texts and parameters named p0, p1, ...
 * Units come from the interface's {@link JvmProfilerMXBean.Units} by themselves, as descriptor
 * fields.
 */
final class DescribedMXBean<T> extends StandardMBean {
    private final Class<T> type;

    DescribedMXBean(T implementation, Class<T> type) {
        super(implementation, type, true);
        this.type = type;
    }

    @Override
    protected String getDescription(MBeanInfo info) {
        Description d = type.getAnnotation(Description.class);
        return d != null ? d.value() : super.getDescription(info);
    }

    @Override
    protected String getDescription(MBeanAttributeInfo info) {
        // An attribute is described on its getter (getX or isX).
        for (String prefix : new String[] {"get", "is"}) {
            Description d = annotation(prefix + info.getName(), 0, Description.class);
            if (d != null) return d.value();
        }
        return super.getDescription(info);
    }

    @Override
    protected String getDescription(MBeanOperationInfo info) {
        Description d = annotation(info.getName(), info.getSignature().length, Description.class);
        return d != null ? d.value() : super.getDescription(info);
    }

    @Override
    protected String getParameterName(MBeanOperationInfo op, MBeanParameterInfo param, int sequence) {
        Param p = param(op, sequence);
        return p != null ? p.name() : super.getParameterName(op, param, sequence);
    }

    @Override
    protected String getDescription(MBeanOperationInfo op, MBeanParameterInfo param, int sequence) {
        Param p = param(op, sequence);
        if (p == null) return super.getDescription(op, param, sequence);
        return p.list() ? p.description() + Names.MXBEAN_LIST : p.description();
    }

    @Override
    protected int getImpact(MBeanOperationInfo info) {
        // An operation that returns something only reads; the others change the profiler.
        return info.getReturnType().equals("void") ? MBeanOperationInfo.ACTION : MBeanOperationInfo.INFO;
    }

    private Param param(MBeanOperationInfo op, int sequence) {
        Method m = method(op.getName(), op.getSignature().length);
        return m == null ? null : m.getParameters()[sequence].getAnnotation(Param.class);
    }

    private <A extends java.lang.annotation.Annotation> A annotation(String method, int parameters, Class<A> kind) {
        Method m = method(method, parameters);
        return m == null ? null : m.getAnnotation(kind);
    }

    // The interface's methods differ by name and arity, which is all the MBeanInfo gives without a class loader.
    private Method method(String name, int parameters) {
        for (Method m : type.getMethods()) {
            if (m.getName().equals(name) && m.getParameterCount() == parameters) return m;
        }
        return null;
    }
}
