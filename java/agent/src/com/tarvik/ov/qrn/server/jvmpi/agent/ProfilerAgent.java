package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.AgentLibrary;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import java.lang.instrument.Instrumentation;
import java.util.ArrayList;
import java.util.List;

/**
 * The -javaagent companion of the native agent:
 * {@code java -agentpath:<dir>/libJvmProfAgent.so -javaagent:<dir>/jvmprof-agent.jar[=OPTIONS] ...},
 * or loaded into a running JVM by {@link AttachTool}. It switches the statistics on and starts
 * the outputs that the options name: the MXBean always, the periodic report and page and the
 * Prometheus endpoint on request. An attach to a JVM where it runs already applies its options
 * to the running companion. Nothing it meets may stop the application: every problem becomes
 * one line on standard error and the application goes on as it would without the companion.
 */
public final class ProfilerAgent {
    static final String PREFIX = "jvmprof-agent: ";
    /**
     * Where the companion leaves its state for the attach tool, which reads the JVM's system
     * properties: {@link #STATE_ON} and the start-up line, or {@link #STATE_OFF} and why.
     */
    static final String STATE_PROPERTY = "jvmprof.agent.state";
    static final String STATE_ON = "on: ";
    static final String STATE_OFF = "off: ";

    // The profiler that a companion started in this JVM, and what its MXBean registration said.
    private static Profiler running;
    private static String registered;

    private ProfilerAgent() {}

    public static void premain(String args, Instrumentation inst) {
        start(args, false);
    }

    public static void premain(String args) {
        start(args, false);
    }

    /** Loaded into a running JVM: what premain does, with the same options. */
    public static void agentmain(String args, Instrumentation inst) {
        start(args, true);
    }

    public static void agentmain(String args) {
        start(args, true);
    }

    // A second -javaagent on one command line is a slip and changes nothing; an attach is how an
    // operator changes a running profiler, so its options are applied.
    private static synchronized void start(String args, boolean attached) {
        try {
            if (running != null && !attached) {
                say("the profiler is already running (profiling " + Names.join(running.enabled())
                        + "), so this -javaagent changes nothing");
                return;
            }
            AgentOptions options;
            try {
                options = AgentOptions.parse(args);
            } catch (AgentOptions.BadOption e) {
                if (running == null) {
                    off(e.getMessage() + "; the profiler stays off");
                } else {
                    say(e.getMessage() + "; the profiler runs on unchanged");
                }
                return;
            }
            if (running == null) {
                AgentLibrary library = JvmpiJni.library();
                if (!library.isAgentActive()) {
                    off((library.agent() == null ? "the native agent is not active"
                            : "the native agent runs, but its library cannot be loaded into Java")
                            + ", so the companion does nothing (" + library.status() + ")");
                    return;
                }
                Profiler profiler = new Profiler();
                running = profiler;
                registered = ProfilerBean.register(profiler);
            }
            // The companion's threads start before any statistic is on, and are reused by a later
            // attach: they are never counted as the application's.
            Periodic.prestart();
            PrometheusEndpoint.prestart();
            // Debug first, so that the traces of switching the events on are written too.
            if (options.debug()) running.setDebug(true);
            running.switchTo(options.statistics());
            if (!options.debug() && running.isDebug()) running.setDebug(false);
            // The start-up line: what is switched on, then what each output says of itself.
            List<String> started = new ArrayList<>();
            started.add("profiling " + Names.join(options.statistics()));
            started.add(registered);
            // A later attach replaces the periodic outputs and moves or stops the endpoint.
            List<Periodic.View> views = new ArrayList<>();
            if (options.reportMillis() > 0) views.add(new Report.Printer(options.format()));
            if (options.html() != null) views.add(new HtmlPage(options.html(), options.periodMillis()));
            if (views.isEmpty()) {
                Periodic.stop();
            } else {
                started.add(Periodic.start(running, options.periodMillis(), views));
            }
            if (options.prometheus() != null) {
                started.add(PrometheusEndpoint.start(running, options.prometheus()));
            } else {
                PrometheusEndpoint.stop();
            }
            started.add("version " + JvmProfiler.version());
            String line = String.join("; ", started);
            System.setProperty(STATE_PROPERTY, STATE_ON + line);
            say(line);
        } catch (RuntimeException | LinkageError e) {
            Throwable cause = e instanceof ExceptionInInitializerError && e.getCause() != null ? e.getCause() : e;
            off("could not start (" + cause + "); the application runs without the profiler");
        }
    }

    private static void off(String why) {
        System.setProperty(STATE_PROPERTY, STATE_OFF + why);
        say(why);
    }

    static void say(String text) {
        System.err.println(PREFIX + text);
        System.err.flush();
    }
}
