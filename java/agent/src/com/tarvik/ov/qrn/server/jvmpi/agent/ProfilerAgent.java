package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import java.lang.instrument.Instrumentation;
import java.lang.management.ManagementFactory;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;
import javax.management.ObjectName;

/**
 * The -javaagent companion of the native agent:
 * {@code java -agentpath:<dir>/libJvmProfAgent.so -javaagent:<dir>/jvmprof-agent.jar[=OPTIONS] ...},
 * or loaded into a running JVM by {@link AttachTool}. It switches the statistics on, registers
 * the MXBean and optionally prints a periodic report. Nothing it meets may stop the
 * application: every problem becomes one line on standard error and the application goes on as
 * it would without the companion.
 */
public final class ProfilerAgent {
    static final String PREFIX = "jvmprof-agent: ";
    /**
     * Where the companion leaves its state for the attach tool, which reads the JVM's system
     * properties: {@link #STATE_ON} and what is on, or {@link #STATE_OFF} and why.
     */
    static final String STATE_PROPERTY = "jvmprof.agent.state";
    static final String STATE_ON = "on: ";
    static final String STATE_OFF = "off: ";

    // The running companion; a later attach applies its options to it.
    private static ProfilerBean bean;
    private static String registered;
    private static ScheduledExecutorService timer;
    private static ScheduledFuture<?> reports;
    private static volatile Runnable lastReport;

    private ProfilerAgent() {}

    public static void premain(String args, Instrumentation inst) {
        start(args);
    }

    public static void premain(String args) {
        start(args);
    }

    /** Loaded into a running JVM: does what premain does, or applies new options to the running companion. */
    public static void agentmain(String args, Instrumentation inst) {
        start(args);
    }

    public static void agentmain(String args) {
        start(args);
    }

    private static synchronized void start(String args) {
        try {
            AgentOptions options;
            try {
                options = AgentOptions.parse(args);
            } catch (AgentOptions.BadOption e) {
                off(e.getMessage() + (bean == null ? "; the profiler stays off" : "; the profiler stays as it was"));
                return;
            }
            if (bean == null) {
                if (!nativeAgentActive()) {
                    off("the native agent is not active, so the companion does nothing (" + JvmpiJni.status() + ")");
                    return;
                }
                bean = new ProfilerBean();
                registered = register(bean);
            }
            // Debug first, so that the traces of switching the events on are written too.
            if (options.debug) bean.setDebug(true);
            bean.switchTo(options.statistics);
            if (!options.debug && bean.isDebug()) bean.setDebug(false);
            scheduleReports(bean, options);
            String on = options.statistics.isEmpty()
                    ? "every statistic is off and no JVM TI event is enabled (a JVM cannot unload an agent: both stay loaded)"
                    : "profiling " + Names.join(options.statistics);
            String summary = on + "; " + registered
                    + (options.reportMillis > 0 ? "; report every " + options.reportMillis + " ms" : "");
            System.setProperty(STATE_PROPERTY, STATE_ON + summary);
            say(summary);
        } catch (RuntimeException | LinkageError e) {
            off("could not start (" + e + "); the application runs without the profiler");
        }
    }

    private static void off(String why) {
        System.setProperty(STATE_PROPERTY, STATE_OFF + why);
        say(why);
    }

    // JvmpiJni reports on standard error by itself when it finds no agent; this companion says it in its own words.
    private static boolean nativeAgentActive() {
        String quiet = System.getProperty("jvmprof.quiet");
        if (quiet == null) System.setProperty("jvmprof.quiet", "true");
        try {
            return JvmpiJni.isAgentActive();
        } finally {
            if (quiet == null) System.clearProperty("jvmprof.quiet");
        }
    }

    private static String register(ProfilerBean bean) {
        try {
            ManagementFactory.getPlatformMBeanServer().registerMBean(bean, new ObjectName(JvmProfilerMXBean.OBJECT_NAME));
            return "MXBean " + JvmProfilerMXBean.OBJECT_NAME;
        } catch (Exception e) {
            return "no MXBean (" + e + ")";
        }
    }

    // One report thread for the JVM's lifetime; a later start replaces its schedule, and the
    // report at exit follows the options last applied.
    private static void scheduleReports(ProfilerBean on, AgentOptions options) {
        if (reports != null) reports.cancel(false);
        reports = null;
        if (options.reportMillis <= 0) {
            lastReport = null;
            return;
        }
        Runnable print = () -> {
            try {
                System.out.print(Report.render(options.format, Report.snapshot(on.enabled())));
                System.out.flush();
            } catch (RuntimeException e) {
                say("report failed: " + e);
            }
        };
        if (timer == null) {
            timer = Executors.newSingleThreadScheduledExecutor(r -> {
                Thread t = new Thread(r, "jvmprof-report");
                t.setDaemon(true);  // never keeps the application alive
                return t;
            });
            // A last report at exit, so that a run shorter than the interval still shows its numbers.
            Runtime.getRuntime().addShutdownHook(new Thread(() -> {
                timer.shutdownNow();
                Runnable last = lastReport;
                if (last != null) last.run();
            }, "jvmprof-report-exit"));
        }
        lastReport = print;
        reports = timer.scheduleAtFixedRate(print, options.reportMillis, options.reportMillis, TimeUnit.MILLISECONDS);
    }

    private static void say(String text) {
        System.err.println(PREFIX + text);
        System.err.flush();
    }
}
