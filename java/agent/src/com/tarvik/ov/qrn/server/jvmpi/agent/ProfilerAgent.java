package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.AgentLibrary;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import java.lang.instrument.Instrumentation;
import java.util.ArrayList;
import java.util.List;

/**
 * The -javaagent companion of the native agent:
 * {@code java -agentpath:<dir>/libJvmProfAgent.so -javaagent:<dir>/jvmprof-agent.jar[=OPTIONS] ...}.
 * It switches the statistics on and starts the outputs that the options name: the MXBean
 * always, the periodic report and the Prometheus endpoint on request. Nothing it meets may stop the application: every
 * problem becomes one line on standard error and the application starts as it would without
 * the companion.
 */
public final class ProfilerAgent {
    static final String PREFIX = "jvmprof-agent: ";

    // The profiler that a companion started in this JVM; a second companion leaves it alone.
    private static Profiler running;

    private ProfilerAgent() {}

    public static void premain(String args, Instrumentation inst) {
        start(args);
    }

    public static void premain(String args) {
        start(args);
    }

    private static synchronized void start(String args) {
        try {
            if (running != null) {
                say("the profiler is already running (profiling " + Names.join(running.enabled())
                        + "), so this -javaagent changes nothing");
                return;
            }
            AgentOptions options;
            try {
                options = AgentOptions.parse(args);
            } catch (AgentOptions.BadOption e) {
                say(e.getMessage() + "; the profiler stays off");
                return;
            }
            AgentLibrary library = JvmpiJni.library();
            if (!library.isAgentActive()) {
                say((library.agent() == null ? "the native agent is not active"
                        : "the native agent runs, but its library cannot be loaded into Java")
                        + ", so the companion does nothing (" + library.status() + ")");
                return;
            }
            Profiler profiler = new Profiler();
            // Debug first, so that the traces of switching the events on are written too.
            if (options.debug()) profiler.setDebug(true);
            profiler.switchTo(options.statistics());
            running = profiler;
            // The start-up line: what is switched on, then what each output says of itself.
            List<String> started = new ArrayList<>();
            started.add("profiling " + Names.join(options.statistics()));
            started.add(ProfilerBean.register(profiler));
            List<Periodic.View> views = new ArrayList<>();
            if (options.reportMillis() > 0) views.add(new Report.Printer(options.format()));
            if (options.html() != null) views.add(new HtmlPage(options.html(), options.periodMillis()));
            if (!views.isEmpty()) started.add(Periodic.start(profiler, options.periodMillis(), views));
            if (options.prometheus() != null) started.add(PrometheusEndpoint.start(profiler, options.prometheus()));
            started.add("version " + JvmProfiler.version());
            say(String.join("; ", started));
        } catch (RuntimeException | LinkageError e) {
            Throwable cause = e instanceof ExceptionInInitializerError && e.getCause() != null ? e.getCause() : e;
            say("could not start (" + cause + "); the application runs without the profiler");
        }
    }

    static void say(String text) {
        System.err.println(PREFIX + text);
        System.err.flush();
    }
}
