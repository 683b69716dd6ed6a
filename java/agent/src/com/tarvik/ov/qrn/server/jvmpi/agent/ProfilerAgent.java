package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiHistograms;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.util.EnumMap;
import java.util.Map;
import java.util.Set;
import java.io.IOException;
import java.lang.instrument.Instrumentation;
import java.lang.management.ManagementFactory;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.TimeUnit;
import javax.management.ObjectName;

/**
 * The -javaagent companion of the native agent:
 * {@code java -agentpath:<dir>/libJvmProfAgent.so -javaagent:<dir>/jvmprof-agent.jar[=OPTIONS] ...}.
 * It switches the statistics on, registers the MXBean and optionally prints a periodic report.
 * Nothing it meets may stop the application: every problem becomes one line on standard error
 * and the application starts as it would without the companion.
 */
public final class ProfilerAgent {
    static final String PREFIX = "jvmprof-agent: ";

    private ProfilerAgent() {}

    public static void premain(String args, Instrumentation inst) {
        start(args);
    }

    public static void premain(String args) {
        start(args);
    }

    private static void start(String args) {
        try {
            AgentOptions options;
            try {
                options = AgentOptions.parse(args);
            } catch (AgentOptions.BadOption e) {
                say(e.getMessage() + "; the profiler stays off");
                return;
            }
            if (!nativeAgentActive()) {
                say("the native agent is not active, so the companion does nothing (" + JvmpiJni.status() + ")");
                return;
            }
            ProfilerBean bean = new ProfilerBean();
            // Debug first, so that the traces of switching the events on are written too.
            if (options.debug) bean.setDebug(true);
            bean.switchTo(options.statistics);
            String registered = register(bean);
            if (options.reportMillis > 0) startReports(bean, options);
            String endpoint = options.prometheus == null ? "" : serve(bean, options.prometheus);
            say("profiling " + Names.join(options.statistics) + "; " + registered
                    + (options.reportMillis > 0 ? "; report every " + options.reportMillis + " ms" : "") + endpoint);
        } catch (RuntimeException | LinkageError e) {
            say("could not start (" + e + "); the application runs without the profiler");
        }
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

    // An address that cannot be had costs the endpoint, never the profiler or the application.
    private static String serve(ProfilerBean bean, AgentOptions.Address address) {
        try {
            PrometheusEndpoint endpoint = PrometheusEndpoint.start(address, () -> {
                Set<Statistic> on = bean.enabled();
                Map<Statistic, Long> counters = new EnumMap<>(Statistic.class);
                Map<Statistic, Distribution> distributions = new EnumMap<>(Statistic.class);
                for (Statistic s : on) {
                    if (s.kind() == Statistic.Kind.COUNTER) {
                        counters.put(s, JvmProfiler.counter(s));
                    } else {
                        Distribution d = Distribution.fromNative(JvmpiHistograms.getBuckets(s.id()));
                        if (d != null) distributions.put(s, d);
                    }
                }
                return PrometheusText.render(counters, distributions, "dev");
            });
            return "; Prometheus " + endpoint.url();
        } catch (IOException | RuntimeException e) {
            say("no Prometheus endpoint on " + address + " (" + e.getMessage()
                    + "); the profiler runs without it");
            return "";
        }
    }

    private static void startReports(ProfilerBean bean, AgentOptions options) {
        ScheduledExecutorService timer = Executors.newSingleThreadScheduledExecutor(r -> {
            Thread t = new Thread(r, "jvmprof-report");
            t.setDaemon(true);  // never keeps the application alive
            return t;
        });
        Runnable print = () -> {
            try {
                System.out.print(Report.render(options.format, Report.snapshot(bean.enabled())));
                System.out.flush();
            } catch (RuntimeException e) {
                say("report failed: " + e);
            }
        };
        timer.scheduleAtFixedRate(print, options.reportMillis, options.reportMillis, TimeUnit.MILLISECONDS);
        // A last report at exit, so that a run shorter than the interval still shows its numbers.
        Runtime.getRuntime().addShutdownHook(new Thread(() -> {
            timer.shutdownNow();
            print.run();
        }, "jvmprof-report-exit"));
    }

    private static void say(String text) {
        System.err.println(PREFIX + text);
        System.err.flush();
    }
}
