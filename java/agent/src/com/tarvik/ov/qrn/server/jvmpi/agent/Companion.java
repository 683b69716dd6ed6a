package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.AgentLibrary;
import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.io.IOException;
import java.lang.instrument.Instrumentation;
import java.util.ArrayList;
import java.util.EnumSet;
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
public final class Companion {
    static final String PREFIX = "jvmprof-agent: ";
    /**
     * Where the companion leaves its state for the attach tool, which reads the JVM's system
     * properties: {@link #STATE_ON} and the start-up line; {@link #STATE_OFF} and why the companion
     * is not running; or {@link #STATE_REFUSED} and why the last request changed nothing of the
     * companion that runs.
     */
    static final String STATE_PROPERTY = "jvmprof.agent.state";
    static final String STATE_ON = "on: ";
    static final String STATE_OFF = "off: ";
    static final String STATE_REFUSED = "refused: ";

    // The profiler that a companion started in this JVM, what its MXBean registration said, the
    // options it runs with and the page it keeps written (kept across attaches for its history).
    private static AgentControl running;
    private static String registered;
    private static AgentOptions current;
    private static HtmlPage page;

    private Companion() {}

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
    // operator changes a running profiler, so its options are applied to what runs: what they do
    // not name stays as it is. An attach starts all it asks for or nothing; a start-up runs what it
    // can, since nobody is there to be told no.
    private static synchronized void start(String args, boolean attached) {
        try {
            if (running != null && !attached) {
                say("the profiler is already running (profiling " + Names.join(running.enabled())
                        + "), so this -javaagent changes nothing");
                return;
            }
            if (shuttingDown()) {
                refuse("the JVM is shutting down, so the companion starts nothing");
                return;
            }
            AgentOptions options;
            try {
                options = running == null ? AgentOptions.parse(args) : AgentOptions.parse(args, current);
            } catch (AgentOptions.BadOption e) {
                if (running == null) {
                    off(e.getMessage() + "; the profiler stays off");
                } else {
                    refuse(e.getMessage() + "; the profiler runs on unchanged");
                }
                return;
            }
            if (running == null) {
                AgentLibrary library = JvmpiJni.library();
                if (!library.isAgentActive()) {
                    // Asked again at the next attach: an agent loaded after this jar binds then.
                    off("the native agent is not active, so the companion does nothing (" + library.status() + ")");
                    return;
                }
            }
            // At start-up nothing is refused, so the statistics come on before the outputs load
            // their classes: a collection meanwhile is the application's too. An attach switches
            // only once all it asks for is had.
            AgentControl profiler = running != null ? running : new AgentControl();
            if (!attached) switchOn(profiler, options);
            // The endpoint first, since a socket bound in vain leaves nothing behind; the page
            // last, as its first write is the one step that leaves a file.
            List<String> failed = new ArrayList<>();
            PrometheusEndpoint.Serving endpoint = null;
            if (options.prometheus() != null) {
                try {
                    endpoint = PrometheusEndpoint.open(profiler, options.prometheus());
                } catch (IOException e) {
                    failed.add("no Prometheus endpoint on " + options.prometheus() + " (" + e.getMessage() + ")");
                }
            }
            HtmlPage nextPage = attached && !failed.isEmpty() ? null : openPage(options, failed);
            if (attached && !failed.isEmpty()) {
                PrometheusEndpoint.Serving serving = endpoint;
                if (serving != null && !serving.equals(PrometheusEndpoint.serving())) serving.stop();
                refuse(String.join("; ", failed) + (running == null ? "; nothing was started"
                        : "; the profiler runs on unchanged"));
                return;
            }
            if (running == null) {
                running = profiler;
                registered = JvmProfilerBean.register(profiler);
            }
            current = options;
            if (attached) switchOn(running, options);
            // The start-up line: what is switched on, then what each output says of itself.
            List<String> started = new ArrayList<>();
            started.add("profiling " + Names.join(options.statistics()));
            started.add(registered);
            List<Periodic.Timed> views = new ArrayList<>();
            if (options.reportMillis() > 0) views.add(new Periodic.Timed(new Report.Printer(options.format()), options.reportMillis()));
            // A page no longer asked for lets its folder go; a write of it under way finishes first.
            if (page != null && page != nextPage) page.close();
            page = nextPage;
            if (page != null) views.add(new Periodic.Timed(page, options.pageMillis()));
            if (options.reportMillis() == 0 && options.format() != AgentOptions.Format.LINE) {
                started.add("no report: format= lays out the report that report=INTERVAL asks for");
            }
            if (views.isEmpty()) {
                Periodic.stop();
            } else {
                started.add(Periodic.start(running::snapshot, views));
            }
            if (endpoint != null) {
                started.add(PrometheusEndpoint.install(endpoint));
            } else {
                PrometheusEndpoint.stop();
            }
            started.addAll(failed);
            started.add("version " + JvmProfiler.version());
            String line = String.join("; ", started);
            System.setProperty(STATE_PROPERTY, STATE_ON + line);
            say(line);
        } catch (RuntimeException | LinkageError e) {
            Throwable cause = e instanceof ExceptionInInitializerError && e.getCause() != null ? e.getCause() : e;
            if (running == null) {
                switchOff();
                off("could not start (" + cause + "); the application runs without the profiler");
            } else {
                refuse("could not apply the options (" + cause + ")");
            }
        }
    }

    // The companion's threads start before any statistic is on, and are reused by a later attach:
    // they are never counted as the application's. Debug first, so that the traces of switching the
    // events on are written too.
    private static void switchOn(AgentControl profiler, AgentOptions options) {
        Periodic.prestart();
        PrometheusEndpoint.prestart();
        if (options.debug()) profiler.setDebug(true);
        profiler.switchTo(options.statistics());
        if (!options.debug() && profiler.isDebug()) profiler.setDebug(false);
    }

    // What a failed start-up switched on goes off again, as its line says; if even that fails,
    // the line still stands.
    private static void switchOff() {
        try {
            if (JvmpiJni.library().isAgentActive()) new AgentControl().switchTo(EnumSet.noneOf(Statistic.class));
        } catch (RuntimeException | LinkageError e) {
            // nothing more to undo
        }
    }

    // The page the options ask for: the one kept written when it is the same file (its history
    // goes on whatever the report does), else a new one written once now; null, with the reason
    // in failed, when it cannot be.
    private static HtmlPage openPage(AgentOptions options, List<String> failed) {
        if (options.html() == null) return null;
        if (page != null && page.file().equals(options.html())) return page;
        HtmlPage next = new HtmlPage(options.html(), options.pageMillis());
        try {
            next.open();
            return next;
        } catch (IOException | RuntimeException e) {
            failed.add("no page " + options.html() + " (" + (e instanceof IOException io ? PageFile.reason(io) : e.toString()) + ")");
            return null;
        }
    }

    // A new shutdown hook is refused once the JVM has begun to shut down.
    private static boolean shuttingDown() {
        Thread probe = new Thread(() -> { });
        try {
            Runtime.getRuntime().addShutdownHook(probe);
        } catch (IllegalStateException e) {
            return true;
        }
        Runtime.getRuntime().removeShutdownHook(probe);
        return false;
    }

    // Nothing of this request happened: the companion that runs, if any, runs on as it was.
    private static void refuse(String why) {
        if (running == null) {
            off(why);
            return;
        }
        System.setProperty(STATE_PROPERTY, STATE_REFUSED + why);
        say(why);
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
