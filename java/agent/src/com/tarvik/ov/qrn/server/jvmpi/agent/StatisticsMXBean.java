package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.function.Function;
import javax.management.Attribute;
import javax.management.AttributeList;
import javax.management.AttributeNotFoundException;
import javax.management.Descriptor;
import javax.management.DynamicMBean;
import javax.management.ImmutableDescriptor;
import javax.management.InvalidAttributeValueException;
import javax.management.JMException;
import javax.management.MBeanAttributeInfo;
import javax.management.MBeanException;
import javax.management.MBeanInfo;
import javax.management.ReflectionException;
import javax.management.StandardMBean;

/**
 * The MXBean as JMX sees it: the attributes and operations of {@link JvmProfilerMXBean}, and an
 * attribute per row of the statistics' table, named by its identifier, described by its row and
 * typed by its kind exactly as an MXBean getter of that type would be (a counter a long, a time
 * statistic a {@link TimeStatistic}'s CompositeData, a table its entries' CompositeData[]): the
 * JDK's own MXBean mapping converts each value, through a one-attribute MXBean per kind.
 */
final class StatisticsMXBean implements DynamicMBean {
    /** The forms of a statistic's attribute; the JDK maps each as it maps any MXBean getter. */
    public interface Counter {
        long getValue();
    }

    public interface Time {
        TimeStatistic getValue();
    }

    public interface Table {
        ContendedClasses.Entry[] getValue();
    }

    private final StandardMBean rest;
    private final Function<Statistic, Object> reader;
    private final Map<Statistic.Kind, StandardMBean> forms = new EnumMap<>(Statistic.Kind.class);
    // The value the form of the calling thread's read converts.
    private final ThreadLocal<Object> value = new ThreadLocal<>();
    private final MBeanInfo info;

    /**
     * @param rest   the MXBean of every attribute and operation but the statistics
     * @param reader a statistic's value: a Long, a TimeStatistic or an Entry[] by its kind
     */
    StatisticsMXBean(StandardMBean rest, Function<Statistic, Object> reader) {
        this.rest = rest;
        this.reader = reader;
        forms.put(Statistic.Kind.COUNTER, new StandardMBean((Counter) () -> (Long) value.get(), Counter.class, true));
        forms.put(Statistic.Kind.TIME, new StandardMBean((Time) () -> (TimeStatistic) value.get(), Time.class, true));
        forms.put(Statistic.Kind.TABLE, new StandardMBean((Table) () -> (ContendedClasses.Entry[]) value.get(), Table.class,
                true));
        MBeanInfo base = rest.getMBeanInfo();
        List<MBeanAttributeInfo> attributes = new ArrayList<>(List.of(base.getAttributes()));
        for (Statistic s : Statistic.values()) {
            MBeanAttributeInfo form = forms.get(s.kind()).getMBeanInfo().getAttributes()[0];
            Descriptor d = form.getDescriptor();
            if (s.kind() != Statistic.Kind.TABLE) d = ImmutableDescriptor.union(d, new ImmutableDescriptor("units=" + s.unit()));
            attributes.add(new MBeanAttributeInfo(s.identifier(), form.getType(), describe(s), true, false, false, d));
        }
        attributes.sort(Comparator.comparing(MBeanAttributeInfo::getName));
        info = new MBeanInfo(base.getClassName(), base.getDescription(), attributes.toArray(new MBeanAttributeInfo[0]),
                base.getConstructors(), base.getOperations(), base.getNotifications(), base.getDescriptor());
    }

    /** How the MXBean describes a statistic's attribute: its row's description, then its unit or its items. */
    static String describe(Statistic s) {
        return switch (s.kind()) {
            case COUNTER -> s.description() + " Unit: " + s.unit() + ".";
            case TIME -> s.description() + JvmProfilerMXBean.TIME;
            case TABLE -> s.description();
        };
    }

    private static Statistic statistic(String attribute) {
        for (Statistic s : Statistic.values()) {
            if (s.identifier().equals(attribute)) return s;
        }
        return null;
    }

    @Override
    public Object getAttribute(String attribute) throws AttributeNotFoundException, MBeanException, ReflectionException {
        Statistic s = statistic(attribute);
        if (s == null) return rest.getAttribute(attribute);
        // A read that fails reaches the client as a getter's would: the MBeanServer wraps it.
        value.set(reader.apply(s));
        try {
            return forms.get(s.kind()).getAttribute("Value");
        } finally {
            value.remove();
        }
    }

    @Override
    public void setAttribute(Attribute attribute)
            throws AttributeNotFoundException, InvalidAttributeValueException, MBeanException, ReflectionException {
        if (statistic(attribute.getName()) != null) throw new AttributeNotFoundException(attribute.getName() + " is read-only");
        rest.setAttribute(attribute);
    }

    @Override
    public AttributeList getAttributes(String[] attributes) {
        AttributeList list = new AttributeList();
        for (String a : attributes) {
            try {
                list.add(new Attribute(a, getAttribute(a)));
            } catch (JMException | RuntimeException e) {
                // Left out, as the MBeanServer leaves out an attribute that cannot be read.
            }
        }
        return list;
    }

    @Override
    public AttributeList setAttributes(AttributeList attributes) {
        AttributeList set = new AttributeList();
        for (Attribute a : attributes.asList()) {
            try {
                setAttribute(a);
                set.add(a);
            } catch (JMException | RuntimeException e) {
                // Left out of what was set.
            }
        }
        return set;
    }

    @Override
    public Object invoke(String actionName, Object[] params, String[] signature) throws MBeanException, ReflectionException {
        return rest.invoke(actionName, params, signature);
    }

    @Override
    public MBeanInfo getMBeanInfo() {
        return info;
    }
}
