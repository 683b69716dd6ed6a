package attach;

import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.function.Consumer;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import launcher.Check;
import launcher.ChildProcess;
import launcher.Jvm;
import launcher.Result;
import launcher.Suite;

/**
 * The profiler attached to workloads started without any agent, with the attach tool of the
 * JDK this runs on (and with jcmd). The targets are put together here rather than by
 * {@link Jvm}: they run bare (no native access granted), as another user, or on another JDK.
 */
public final class AttachTest {
    static final String P = "jvmprof-agent: ";
    static final String MXBEAN = "MXBean com.tarvik.ov.qrn.server.jvmpi:type=JvmProfiler";
    static final String ALL = "GcCount, GcInterval, GcDuration, ThreadsStarted, ThreadsEnded, MonitorWaits, MonitorWaitTime,"
            + " MonitorContendedEnters, MonitorContendedEnterTime, MonitorContendedClasses, Parks, ParkTime, ParkedClasses,"
            + " GcCpuTime, GcPauseCpuTime, CompilationCpuTime, VmThreadCpuTime, AllocatedBytes, Safepoints, TimeToSafepoint,"
            + " TimeAtSafepoint, SafepointsUnseen";
    static final String INIT = "OrvandaleJvmProfiler> Initializing..";
    static final String DONE = "OrvandaleJvmProfiler> Initializing done!";
    static final Duration LIMIT = Duration.ofSeconds(60);
    static final List<String> RUNUSER = List.of("/usr/sbin/runuser", "-u");
    static final String USAGE = "usage: java -jar jvmprof-agent.jar attach [--agent PATH] PID [OPTIONS]  (OPTIONS as for"
            + " -javaagent: stats=LIST, debug[=on|off], report=INTERVAL|off, format=line|table, prometheus=[HOST:]PORT|off,"
            + " html=FILE|off)";

    static final Check check = new Check("attach");
    private static final Path lib = Jvm.agentLibrary().normalize();
    private static final Path jar = Jvm.companionJar().normalize();

    public static void main(String[] args) throws Exception {
        new Suite()
            .test("attach-counts-then-takes-new-options-then-switches-off", AttachTest::attachAgainAndOff)
            .test("the-tool-finds-the-library-of-its-installed-layout", AttachTest::installedLayout)
            .test("a-later-attach-changes-only-what-it-names-or-nothing", AttachTest::onlyWhatItNames)
            .test("jcmd-loads-both-halves", AttachTest::jcmd)
            .test("an-attach-changes-a-profiler-started-with-both-flags", AttachTest::startedWithBothFlags)
            .test("each-refusal-gives-its-line-and-leaves-the-jvm-alone", AttachTest::refusals)
            .test("a-jvm-of-another-user", AttachTest::otherUser)
            .test("the-tool-of-one-jdk-attaches-to-another", AttachTest::acrossJdks)
            .test("twenty-one-ways-of-turning-attaching-off-are-each-refused-at-once", () -> HiddenFlags.run(check))
            .test("replaced-argument-files-and-an-upgraded-jdk", () -> HiddenFlags.replaced(check))
            .run(args);
        check.exit();
    }

    // Attach, attach again with other options, then switch everything off: the native agent
    // starts once, and the MXBean follows each step.
    static void attachAgainAndOff() throws Exception {
        Target target = Target.start(Jvm.java(), List.of());
        round(target, null);
        String pid = target.pid();

        expectTool(Tool.run("attach", pid), 0, P + "process " + pid + ": native agent " + lib + " started;"
                + " companion started: profiling " + ALL + "; " + MXBEAN + "; version V", target.note());
        round(target, r -> {
            check.that(r.enabled().equals(ALL.replace(", ", "+")), "enabled after the first attach: " + r.enabled());
            waitsRose(r);
            collectionsRose(r);
            rose(r, "ThreadsStarted", AttachTarget.THREADS, AttachTarget.THREADS + 5);
            rose(r, "ThreadsEnded", AttachTarget.THREADS, AttachTarget.THREADS + 5);
        });

        expectTool(Tool.run("attach", pid, "stats=gc+thread,report=200ms"), 0, P + "process " + pid + ": native agent"
                + " already loaded (" + lib + "), not loaded again; options applied to the running companion: profiling"
                + " GcCount, GcInterval, GcDuration, ThreadsStarted, ThreadsEnded; " + MXBEAN + "; report every 200 ms;"
                + " version V", target.note());
        round(target, r -> {
            check.that(r.enabled().equals("GcCount+GcInterval+GcDuration+ThreadsStarted+ThreadsEnded"),
                    "enabled after the second attach: " + r.enabled());
            check.equal(0, r.values().get("MonitorWaits"), "monitor waits, switched off by the second attach");
            collectionsRose(r);
            rose(r, "ThreadsStarted", AttachTarget.THREADS, AttachTarget.THREADS + 5);
        });
        check.that(target.child.await("jvmprof-agent: report uptime=", Duration.ofSeconds(10)) != null,
                "a periodic report after report=200ms");

        // Options not named stay as they are: the report goes on until report=off.
        expectTool(Tool.run("attach", pid, "stats=none"), 0, P + "process " + pid + ": native agent already loaded ("
                + lib + "), not loaded again; options applied to the running companion: profiling none; " + MXBEAN
                + "; report every 200 ms; version V; every statistic is off and no JVM TI event is enabled; a JVM"
                + " cannot unload an agent, so both stay loaded", target.note());
        round(target, r -> {
            check.that(r.enabled().isEmpty(), "enabled after stats=none: " + r.enabled());
            for (String c : AttachTarget.COUNTERS) check.equal(0, r.values().get(c), c + " after stats=none");
        });
        expectTool(Tool.run("attach", pid, "report=off"), 0, P + "process " + pid + ": native agent already loaded ("
                + lib + "), not loaded again; options applied to the running companion: profiling none; " + MXBEAN
                + "; version V; every statistic is off and no JVM TI event is enabled; a JVM cannot unload an agent,"
                + " so both stay loaded", target.note());
        round(target, r -> check.that(r.enabled().isEmpty(), "enabled after report=off: " + r.enabled()));

        Result end = target.quit(check);
        List<String> out = end.stdout();
        check.equal(1, out.stream().filter(INIT::equals).count(), "native start-up lines");
        check.equal(1, out.stream().filter(DONE::equals).count(), "native start-up done lines");
        // The last round began after report=off had been applied.
        List<String> last = out.subList(out.lastIndexOf(AttachTarget.BEGINS), out.size());
        check.that(last.stream().noneMatch(l -> l.startsWith("jvmprof-agent: report")), "a report after report=off: " + last);
        if (target.jdk() >= 21) {
            // Said once each over every attach: a later one gives its options through the loaded library.
            check.equal(1, end.stderr().stream().filter(l -> l.startsWith("WARNING: A JVM TI agent has been loaded dynamically")).count(),
                    "the JDK's warning that the note announced, for the library");
            check.equal(1, end.stderr().stream().filter(l -> l.startsWith("WARNING: A Java agent has been loaded dynamically")).count(),
                    "the JDK's warning for the jar");
        }
        if (!check.ok()) System.err.println(end.transcript());
    }

    // An attach changes what it names: the endpoint stays where it serves until prometheus=off, the
    // page is kept written until html=off. One that asks for an output that cannot start (a port
    // held, an address not of this host, a folder that cannot be written) exits 1 and changes nothing.
    static void onlyWhatItNames() throws Exception {
        Target target = Target.start(Jvm.java(), List.of());
        String pid = target.pid();
        Path dir = Files.createTempDirectory("jvmprof-attach-page");
        Path page = dir.resolve("page-" + pid + ".html");
        Pattern served = Pattern.compile(".*; Prometheus (http://127\\.0\\.0\\.1:\\d+/metrics); .*");
        String url = null;
        for (String options : List.of("stats=gc,prometheus=127.0.0.1:0,html=" + dir + "/page-%p.html", "stats=gc+thread",
                "stats=gc,prometheus=127.0.0.1:0")) {
            Result tool = Tool.run("attach", pid, options);
            check.equal(0, tool.exit(), "attach with " + options + ": " + tool.stderr());
            Matcher m = served.matcher(tool.stdout().isEmpty() ? "" : tool.stdout().get(0));
            if (!m.matches()) {
                check.fail("no endpoint after " + options + ": " + tool.stdout());
                break;
            }
            if (url != null) check.that(m.group(1).equals(url), "attach " + options + " moved the endpoint: " + m.group(1));
            url = m.group(1);
            check.that(tool.stdout().get(0).contains("; page " + page + " every 1000 ms;"), "the page after " + options
                    + ": " + tool.stdout());
            check.equal(200, get(url), "GET " + url + " after attach " + options);
        }
        check.that(rewritten(page), "the page is not kept written");

        try (ServerSocket held = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            String port = "127.0.0.1:" + held.getLocalPort();
            List<String[]> refused = List.of(
                new String[] {"stats=thread,prometheus=" + port, "no Prometheus endpoint on " + port + " (Address already in use)"},
                new String[] {"stats=thread,prometheus=192.0.2.1:9400", "no Prometheus endpoint on 192.0.2.1:9400 (Cannot assign"
                        + " requested address)"},
                new String[] {"stats=thread,html=/proc/jvmprof-page.html", "no page /proc/jvmprof-page.html ("});
            for (String[] c : refused) {
                Result tool = Tool.run("attach", pid, c[0]);
                check.equal(1, tool.exit(), c[0] + ": exit status");
                String line = tool.stderr().isEmpty() ? "" : tool.stderr().get(tool.stderr().size() - 1);
                check.that(line.startsWith(P + "process " + pid + ": " + c[1]) && line.endsWith("; the profiler runs on unchanged"),
                        c[0] + ": " + tool.stderr());
                check.that(tool.stdout().isEmpty(), c[0] + ": standard output " + tool.stdout());
                check.equal(200, get(url), "GET " + url + " after the refused " + c[0]);
                round(target, r -> check.that(r.enabled().equals("GcCount+GcInterval+GcDuration"),
                        c[0] + " changed the statistics: " + r.enabled()));
            }
        }
        check.that(rewritten(page), "the page is no longer written after the refusals");

        Result off = Tool.run("attach", pid, "prometheus=off");
        check.that(off.exit() == 0 && off.stdout().size() == 1 && !off.stdout().get(0).contains("Prometheus")
                && off.stdout().get(0).contains("; page " + page), "prometheus=off: " + off.stdout());
        check.equal(-1, get(url), "GET " + url + " after prometheus=off");
        Result noPage = Tool.run("attach", pid, "html=off");
        check.that(noPage.exit() == 0 && noPage.stdout().size() == 1 && !noPage.stdout().get(0).contains("page"),
                "html=off: " + noPage.stdout());
        check.that(!rewritten(page), "the page is still written after html=off");
        target.quit(check);
        Files.deleteIfExists(page);
        Files.delete(dir);
    }

    // Whether the page is written again within a few of its periods.
    static boolean rewritten(Path page) throws Exception {
        long before = Files.exists(page) ? Files.getLastModifiedTime(page).toMillis() : 0;
        for (long end = System.nanoTime() + 4_000_000_000L; System.nanoTime() < end; Thread.sleep(100)) {
            if (Files.exists(page) && Files.getLastModifiedTime(page).toMillis() != before) return true;
        }
        return false;
    }

    // The status of a GET, or -1 when nothing answers.
    static int get(String url) throws Exception {
        java.net.HttpURLConnection c = (java.net.HttpURLConnection) java.net.URI.create(url).toURL().openConnection();
        c.setConnectTimeout(5000);
        c.setReadTimeout(5000);
        try {
            return c.getResponseCode();
        } catch (IOException e) {
            return -1;
        } finally {
            c.disconnect();
        }
    }

    // <prefix>/share/java/jvmprof-agent.jar loads the library from the folder the build installs
    // it in (<prefix>/lib/<multiarch>/jvmprof); the build tree's library, which the other tests
    // use, is not looked at.
    static void installedLayout() throws Exception {
        Path prefix = Files.createTempDirectory("jvmprof-prefix");
        Path installedJar = Files.copy(jar, Files.createDirectories(prefix.resolve("share/java")).resolve("jvmprof-agent.jar"));
        Path libDir = prefix.resolve(System.getProperty("jvmprof.test.librarydir"));
        Path installedLib = Files.copy(lib, Files.createDirectories(libDir).resolve(lib.getFileName()));
        try {
            Target target = Target.start(Jvm.java(), List.of());
            String pid = target.pid();
            Result tool = Tool.exec(List.of(Jvm.java().toString(), "-jar", installedJar.toString(), "attach", pid, "stats=gc"));
            expectTool("installed", tool, 0, P + "process " + pid + ": native agent " + installedLib + " started; companion"
                    + " started: profiling GcCount, GcInterval, GcDuration; " + MXBEAN + "; version V", target.note());
            round(target, r -> collectionsRose(r));
            target.quit(check);

            Files.delete(installedLib);
            Target other = Target.start(Jvm.java(), List.of());
            expectTool("installed without its library", Tool.exec(List.of(Jvm.java().toString(), "-jar",
                    installedJar.toString(), "attach", other.pid())), 1, P + "the native agent " + installedLib
                    + " does not exist (looked beside " + installedJar + "; name the library with --agent PATH)", List.of());
            other.quit(check);
        } finally {
            Files.deleteIfExists(installedLib);
            Files.delete(installedJar);
            for (String d : List.of("share/java", "share")) Files.delete(prefix.resolve(d));
            for (Path d = libDir; d.startsWith(prefix); d = d.getParent()) Files.delete(d);
        }
    }

    // jcmd loads both halves; a JVM started so that the JDK warns about nothing stays silent,
    // and the tool, attaching afterwards, finds both running and announces no warning. A companion
    // loaded before the library starts once an attach brings the library.
    static void jcmd() throws Exception {
        List<String> quiet = new ArrayList<>();
        if (Jvm.FEATURE >= 21) quiet.add("-XX:+EnableDynamicAgentLoading");
        if (Jvm.FEATURE >= 24) quiet.add("--enable-native-access=ALL-UNNAMED");
        Target target = Target.start(Jvm.java(), quiet);
        String pid = target.pid();
        String jcmd = Jvm.java().resolveSibling("jcmd").toString();
        Result library = Tool.exec(List.of(jcmd, pid, "JVMTI.agent_load", lib.toString()));
        check.that(library.stdout().contains("return code: 0"), "jcmd loads the library: " + library.stdout());
        // jcmd splits its arguments at '=': the options go in double quotes.
        Result companion = Tool.exec(List.of(jcmd, pid, "JVMTI.agent_load", jar.toString(), "\"stats=monitor\""));
        check.that(companion.stdout().contains("return code: 0"), "jcmd loads the companion: " + companion.stdout());
        round(target, r -> {
            check.that(r.enabled().equals("MonitorWaits+MonitorWaitTime"), "enabled after jcmd: " + r.enabled());
            waitsRose(r);
            check.equal(0, r.values().get("GcCount"), "collections, off");
        });
        expectTool(Tool.run("attach", pid, "stats=gc"), 0, P + "process " + pid + ": native agent already loaded ("
                + lib + "), not loaded again; options applied to the running companion: profiling GcCount, GcInterval,"
                + " GcDuration; " + MXBEAN + "; version V", List.of());
        Result end = target.quit(check);
        check.equal(1, end.stdout().stream().filter(INIT::equals).count(), "native start-up lines");
        check.that(end.stderr().stream().noneMatch(l -> l.startsWith("WARNING")), "warnings: " + end.stderr());
        if (!check.ok()) System.err.println(end.transcript());

        // The companion first: it says it does nothing without the agent, and the attach that then
        // loads the library starts it.
        Target early = Target.start(Jvm.java(), quiet);
        String earlyPid = early.pid();
        Result alone = Tool.exec(List.of(jcmd, earlyPid, "JVMTI.agent_load", jar.toString(), "\"stats=gc\""));
        check.that(alone.stdout().contains("return code: 0"), "jcmd loads the companion alone: " + alone.stdout());
        expectTool(Tool.run("attach", earlyPid, "stats=thread"), 0, P + "process " + earlyPid + ": native agent " + lib
                + " started; companion started: profiling ThreadsStarted, ThreadsEnded; " + MXBEAN + "; version V", List.of());
        round(early, r -> rose(r, "ThreadsStarted", AttachTarget.THREADS, AttachTarget.THREADS + 5));
        List<String> said = early.quit(check).stderr().stream().filter(l -> l.startsWith(P)).toList();
        check.that(said.size() == 2 && said.get(0).startsWith(P + "the native agent is not active, so the companion does"
                + " nothing (") && said.get(1).startsWith(P + "profiling ThreadsStarted, ThreadsEnded; "),
                "the companion alone says it does nothing, then starts: " + said);
    }

    // -agentpath and -javaagent at start, options changed by an attach later.
    static void startedWithBothFlags() throws Exception {
        List<String> flags = new ArrayList<>(List.of(Jvm.agentFlag(), "-javaagent:" + jar + "=stats=gc"));
        if (Jvm.FEATURE >= 24) flags.add("--enable-native-access=ALL-UNNAMED");
        Target target = Target.start(Jvm.java(), flags);
        String pid = target.pid();
        round(target, r -> check.that(r.enabled().equals("GcCount+GcInterval+GcDuration"), "enabled at start: " + r.enabled()));
        List<String> note = Jvm.FEATURE < 21 ? List.of() : List.of(P + "note: process " + pid + " runs JDK " + Jvm.FEATURE
                + ", which prints warnings on its standard error about each agent loaded while it runs, unless it was"
                + " started with -XX:+EnableDynamicAgentLoading; the profiler works all the same");
        expectTool(Tool.run("attach", pid, "stats=thread"), 0, P + "process " + pid + ": native agent already loaded ("
                + lib + "), not loaded again; options applied to the running companion: profiling ThreadsStarted,"
                + " ThreadsEnded; " + MXBEAN + "; version V", note);
        round(target, r -> {
            check.that(r.enabled().equals("ThreadsStarted+ThreadsEnded"), "enabled after the attach: " + r.enabled());
            check.equal(0, r.values().get("GcCount"), "collections, switched off by the attach");
            rose(r, "ThreadsStarted", AttachTarget.THREADS, AttachTarget.THREADS + 5);
        });
        Result end = target.quit(check);
        check.equal(1, end.stdout().stream().filter(INIT::equals).count(), "native start-up lines");
        if (!check.ok()) System.err.println(end.transcript());
    }

    /** One refusal: the target's flags and environment, the tool's arguments (PID: the target's), its status and line. */
    record Refusal(String name, List<String> flags, Map<String, String> env, List<String> args, int status, String line) {}

    static void refusals() throws Exception {
        String disabled = P + "cannot attach to process PID: the JVM was started with -XX:+DisableAttachMechanism,"
                + " which turns attaching off; start it with -agentpath:<path>/libJvmProfAgent.so"
                + " -javaagent:<path>/jvmprof-agent.jar instead";
        // The flag in the files the launcher and the JVM read, named relative to the target's folder (/tmp);
        // without perf data, as above, so that only the files can tell.
        Path files = Files.createTempDirectory(Path.of("/tmp"), "jvmprof-argfiles");
        Files.writeString(files.resolve("args"), "# the launcher's file\n-Xss1m \"-Dname=a b\"\n-XX:+DisableAttachMechanism\n");
        Files.writeString(files.resolve("vm.options"), "-Xss1m -XX:+DisableAttachMechanism\n");
        String relative = files.getFileName() + "/";
        List<Refusal> cases = new ArrayList<>(List.of(
            new Refusal("attach mechanism disabled", List.of("-XX:+DisableAttachMechanism"), Map.of(),
                    List.of("attach", "PID"), 1, disabled),
            new Refusal("attach mechanism disabled in an argument file", List.of("-XX:-UsePerfData", "@" + relative + "args"), Map.of(),
                    List.of("attach", "PID"), 1, disabled),
            new Refusal("attach mechanism disabled in a VM options file", List.of("-XX:-UsePerfData", "-XX:VMOptionsFile=" + files.resolve("vm.options")),
                    Map.of(), List.of("attach", "PID"), 1, disabled),
            new Refusal("attach mechanism disabled in an argument file of JDK_JAVA_OPTIONS", List.of("-XX:-UsePerfData"),
                    Map.of("JDK_JAVA_OPTIONS", "@" + files.resolve("args")), List.of("attach", "PID"), 1, disabled),
            // Without perf data the attach API cannot tell either: it would signal the JVM, which
            // then prints a thread dump, and wait 10 s for an answer.
            new Refusal("attach mechanism disabled in JAVA_TOOL_OPTIONS, no perf data", List.of("-XX:-UsePerfData"),
                    Map.of("JAVA_TOOL_OPTIONS", "-XX:+DisableAttachMechanism"), List.of("attach", "PID"), 1, disabled),
            new Refusal("a library path that does not exist", List.of(), Map.of(),
                    List.of("attach", "--agent", "/nonexistent/lib/libJvmProfAgent.so", "PID"), 1,
                    P + "the native agent /nonexistent/lib/libJvmProfAgent.so does not exist"),
            new Refusal("a bad option", List.of(), Map.of(), List.of("attach", "PID", "stats=gc,report=10x"), 2,
                    P + "bad option \"report=10x\": report is a positive whole number with the unit ms, s or m (500ms,"
                            + " 10s, 1m; no unit: seconds), or off; nothing was attached")));
        // JDK 17's attach mechanism ends a connection whose argument is longer than 1,024 bytes.
        String stray = ",".repeat(1100);
        if (Jvm.FEATURE < 25) {
            cases.add(new Refusal("options beyond the attach argument's limit", List.of(), Map.of(),
                    List.of("attach", "PID", "stats=gc" + stray), 2, P + "process PID runs JDK " + Jvm.FEATURE + ", whose"
                            + " attach mechanism takes at most 1024 bytes for the companion's path, '=' and its options,"
                            + " and these are " + (jar + "=stats=gc" + stray).length() + "; give fewer options at a time"
                            + " (an attach changes only the options it names) or a shorter path; nothing was attached"));
        }
        for (Refusal c : cases) {
            Target target = Target.start(Jvm.java(), c.flags(), c.env(), null);
            String pid = target.pid();
            List<String> args = c.args().stream().map(a -> a.equals("PID") ? pid : a).toList();
            // Without perf data the tool says that it reads the command line instead.
            List<String> before = c.flags().contains("-XX:-UsePerfData") ? List.of(noPerfData(pid)) : List.of();
            expectTool(c.name(), Tool.run(args.toArray(String[]::new)), c.status(), c.line().replace("PID", pid), before);
            round(target, null);  // nothing was loaded
            Result end = target.quit(check);
            check.that(end.stdout().stream().noneMatch(l -> l.startsWith("Full thread dump")), c.name() + ": signalled");
            check.that(!end.stdout().contains(INIT), c.name() + ": the native agent was loaded");
        }
        try (var names = Files.list(files)) {
            for (Path f : names.toList()) Files.delete(f);
        }
        Files.delete(files);

        // A package upgrade replaces the library under a JVM that runs it: the JVM binds the
        // companion to the agent it runs, so nothing new is loaded and the old file counts on.
        Path dir = Files.createTempDirectory("jvmprof-attach");
        Path copy = Files.copy(lib, dir.resolve(lib.getFileName()));
        Target replaced = Target.start(Jvm.java(), List.of("-agentpath:" + copy));
        Files.delete(copy);
        Files.delete(dir);
        expectTool("the agent's library replaced on disk", Tool.run("attach", replaced.pid(), "stats=thread"), 0, P
                + "process " + replaced.pid() + ": native agent already loaded (" + copy + " (deleted)), not loaded again;"
                + " companion started: profiling ThreadsStarted, ThreadsEnded; " + MXBEAN + "; version V", replaced.note());
        round(replaced, r -> rose(r, "ThreadsStarted", AttachTarget.THREADS, AttachTarget.THREADS + 5));
        check.equal(1, replaced.quit(check).stdout().stream().filter(INIT::equals).count(), "replaced: start-up lines");

        // A port held by another process at the first attach: refused before anything is loaded.
        try (ServerSocket held = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            Target busy = Target.start(Jvm.java(), List.of());
            String port = "127.0.0.1:" + held.getLocalPort();
            expectTool("a held port at the first attach", Tool.run("attach", busy.pid(), "report=100ms,prometheus=" + port), 1,
                    P + "process " + busy.pid() + ": no Prometheus endpoint on " + port + " (Address already in use); nothing"
                            + " was attached", List.of());
            round(busy, null);
            Result end = busy.quit(check);
            check.that(end.stdout().stream().noneMatch(l -> l.startsWith("jvmprof-agent: report")), "a held port: a report");
            check.that(!end.stdout().contains(INIT), "a held port: the native agent was loaded");
            check.that(end.stderr().stream().noneMatch(l -> l.startsWith("WARNING")), "a held port: loaded, as the JVM warns: " + end.stderr());
        }
        // So is a page that the target's user (the tool's here) cannot write.
        Target unwritable = Target.start(Jvm.java(), List.of());
        Result pageTool = Tool.run("attach", unwritable.pid(), "html=/proc/jvmprof-page.html");
        String pageLine = pageTool.stderr().isEmpty() ? "" : pageTool.stderr().get(pageTool.stderr().size() - 1);
        check.that(pageTool.exit() == 1 && pageTool.stderr().size() == 1 && pageLine.startsWith(P + "process " + unwritable.pid()
                + ": no page /proc/jvmprof-page.html (no such file or folder: /proc/.jvmprof-") && pageLine.endsWith(".tmp); nothing was attached"),
                "an unwritable page at the first attach: " + pageTool.transcript());
        Result pageEnd = unwritable.quit(check);
        check.that(!pageEnd.stdout().contains(INIT) && pageEnd.stderr().stream().noneMatch(l -> l.startsWith("WARNING")),
                "an unwritable page: something was loaded: " + pageEnd.transcript());

        // A JVM that is shutting down: nothing is loaded, and nothing writes afterwards.
        Target ending = Target.start(Jvm.java(), List.of());
        ending.child.send("exit-slowly");
        check.that(ending.child.await(AttachTarget.SHUTTING_DOWN, LIMIT) != null, "the workload did not begin to shut down");
        Path never = Files.createTempDirectory("jvmprof-attach-late").resolve("page.html");
        expectTool("shutting down", Tool.run("attach", ending.pid(), "report=100ms,html=" + never), 1, P + "process "
                + ending.pid() + " is shutting down: nothing was loaded", List.of());
        Result last = ending.child.finish(LIMIT);
        check.that(!last.stdout().contains(INIT), "shutting down: the native agent was loaded");
        check.that(last.stdout().stream().noneMatch(l -> l.startsWith("jvmprof-agent")) && last.stderr().stream()
                .noneMatch(l -> l.startsWith("jvmprof-agent")), "shutting down: the companion spoke: " + last.transcript());
        check.that(!Files.exists(never), "shutting down: a page was written");

        // The companion, given by jcmd (no thread dump asked first), sees the shutdown itself:
        // it says so and starts nothing, no report and no page.
        Target late = Target.start(Jvm.java(), List.of(Jvm.agentFlag()));
        late.child.send("exit-slowly");
        check.that(late.child.await(AttachTarget.SHUTTING_DOWN, LIMIT) != null, "the workload did not begin to shut down");
        Result given = Tool.exec(List.of(Jvm.java().resolveSibling("jcmd").toString(), late.pid(), "JVMTI.agent_load",
                jar.toString(), "\"report=100ms,html=" + never + "\""));
        check.that(given.stdout().contains("return code: 0"), "jcmd loads the companion while the JVM shuts down: " + given.stdout());
        Result lateEnd = late.child.finish(LIMIT);
        check.that(lateEnd.stderr().stream().filter(l -> l.startsWith(P)).toList().equals(List.of(P + "the JVM is shutting"
                + " down, so the companion starts nothing")), "jcmd while shutting down: " + lateEnd.stderr());
        check.that(lateEnd.stdout().stream().noneMatch(l -> l.startsWith("jvmprof-agent: report")), "jcmd while shutting down: a report");
        check.that(!Files.exists(never), "jcmd while shutting down: a page was written");
        Files.delete(never.getParent());

        Result help = Tool.run("attach", "--help");
        check.equal(0, help.exit(), "attach --help: exit status");
        check.that(help.stdout().size() == 2 && help.stdout().get(0).equals(USAGE)
                && help.stdout().get(1).startsWith("LIST is a '+'-separated list of gc, monitor, thread, object, contention, park, jvm, safepoint, all,")
                && help.stderr().isEmpty(), "attach --help: " + help.transcript());

        ChildProcess sleeper = ChildProcess.start(List.of("sleep", "60"), Map.of(), null, Integer.MAX_VALUE);
        String pid = Long.toString(sleeper.pid());
        expectTool("not a JVM", Tool.run("attach", pid), 1, P + "cannot attach to process " + pid + " (sleep): it is not"
                + " a Java virtual machine (it has no libjvm.so mapped)", List.of());
        check.that(sleeper.isAlive(), "not a JVM: the process lives on");
        sleeper.stop(LIMIT);

        ChildProcess ended = ChildProcess.start(List.of("true"), Map.of(), null, Integer.MAX_VALUE);
        String gone = Long.toString(ended.pid());
        ended.finish(LIMIT);
        expectTool("no such process", Tool.run("attach", gone), 1, P + "cannot attach to process " + gone
                + ": there is no such process", List.of());
        expectTool("not a process id", Tool.run("attach", "java"), 2, P + "\"java\" is not a process id; " + USAGE, List.of());
    }

    // A plain user may not attach to another user's JVM, root may.
    static void otherUser() throws Exception {
        if (!"root".equals(System.getProperty("user.name")) || !Files.isExecutable(Path.of(RUNUSER.get(0)))
                || !userExists("nobody") || !userExists("daemon")) {
            Check.skip("a JVM of another user needs root, runuser and the users nobody and daemon");
        }
        // The build tree may lie where other users cannot enter (a home folder, say).
        List<String> files = new ArrayList<>(List.of(jar.toString(), lib.toString()));
        files.addAll(List.of(Jvm.classPath().split(":")));
        for (String user : List.of("nobody", "daemon")) {
            List<String> test = new ArrayList<>(RUNUSER);
            test.addAll(List.of(user, "--", "sh", "-c", "for f; do test -r \"$f\" || exit 1; done", "sh"));
            test.addAll(files);
            if (new ProcessBuilder(test).inheritIO().start().waitFor() != 0) {
                Check.skip("user " + user + " cannot read the build's files " + files);
            }
        }
        Target roots = Target.start(Jvm.java(), List.of());
        String pid = roots.pid();
        expectTool("nobody to root's JVM", Tool.runAs("nobody", "attach", pid), 1, P + "cannot attach to process " + pid
                + " (java): it belongs to user root and this tool runs as nobody; run the tool as root", List.of());
        round(roots, null);
        roots.quit(check);

        Target nobodys = Target.start(Jvm.java(), List.of(), Map.of(), "nobody");
        pid = nobodys.pid();
        expectTool("daemon to nobody's JVM", Tool.runAs("daemon", "attach", pid), 1, P + "cannot attach to process " + pid
                + " (java): it belongs to user nobody and this tool runs as daemon; run the tool as nobody (or as root)",
                List.of());
        round(nobodys, null);
        Result root = Tool.run("attach", pid, "stats=thread");
        check.equal(0, root.exit(), "root attaches to nobody's JVM: " + root.stderr());
        round(nobodys, r -> rose(r, "ThreadsStarted", AttachTarget.THREADS, AttachTarget.THREADS + 5));
        nobodys.quit(check);
    }

    // This JDK's tool attaches to a JVM of every other JDK the tests run on.
    static void acrossJdks() throws Exception {
        List<Path> others = new ArrayList<>();
        for (String home : System.getProperty("jvmprof.test.jdks", "").split(",")) {
            if (!home.isEmpty() && Target.feature(Path.of(home)) != Jvm.FEATURE) others.add(Path.of(home, "bin", "java"));
        }
        if (others.isEmpty()) Check.skip("only one JDK: nothing to attach across");
        for (Path java : others) {
            Target target = Target.start(java, List.of());
            String pid = target.pid();
            expectTool("JDK " + Jvm.FEATURE + " tool to JDK " + target.jdk(), Tool.run("attach", pid, "stats=monitor+thread"),
                    0, P + "process " + pid + ": native agent " + lib + " started; companion started: profiling"
                            + " ThreadsStarted, ThreadsEnded, MonitorWaits, MonitorWaitTime; " + MXBEAN + "; version V",
                    target.note());
            round(target, r -> {
                waitsRose(r);
                rose(r, "ThreadsStarted", AttachTarget.THREADS, AttachTarget.THREADS + 5);
            });
            // Options beyond 1,024 bytes: refused unless both JDKs speak the protocol that takes them.
            String stray = ",".repeat(1100);
            int length = (jar + "=stats=gc" + stray).length();
            Result longer = Tool.run("attach", pid, "stats=gc" + stray);
            if (Jvm.FEATURE >= 25 && target.jdk() >= 25) {
                check.equal(0, longer.exit(), "long options across JDKs: " + longer.stderr());
            } else {
                String whose = target.jdk() >= 25 ? "process " + pid + " runs JDK " + target.jdk() + ", but this tool runs on JDK "
                        + Jvm.FEATURE + ", whose" : "process " + pid + " runs JDK " + target.jdk() + ", whose";
                expectTool("long options from JDK " + Jvm.FEATURE + " to JDK " + target.jdk(), longer, 2, P + whose
                        + " attach mechanism takes at most 1024 bytes for the companion's path, '=' and its options, and these"
                        + " are " + length + "; give fewer options at a time (an attach changes only the options it names)"
                        + " or a shorter path; nothing was attached", List.of());
            }
            target.quit(check);

            // The other JDK's JVM shutting down, its thread dump long: nothing is loaded.
            Target ending = Target.start(java, List.of());
            ending.child.send("exit-slowly");
            check.that(ending.child.await(AttachTarget.SHUTTING_DOWN, LIMIT) != null, "the workload did not begin to shut down");
            expectTool("JDK " + Jvm.FEATURE + " tool to JDK " + ending.jdk() + " shutting down", Tool.run("attach", ending.pid()),
                    1, P + "process " + ending.pid() + " is shutting down: nothing was loaded", List.of());
            check.that(!ending.child.finish(LIMIT).stdout().contains(INIT), "shutting down: the native agent was loaded");
        }
    }

    // ---- the tool

    /** Runs the attach tool of this JDK, or another command, to its end. */
    static final class Tool {
        static Result run(String... args) throws Exception {
            return runAs(null, args);
        }

        static Result runAs(String user, String... args) throws Exception {
            List<String> cmd = new ArrayList<>();
            if (user != null) {
                cmd.addAll(RUNUSER);
                cmd.addAll(List.of(user, "--"));
            }
            cmd.addAll(List.of(Jvm.java().toString(), "-jar", jar.toString()));
            cmd.addAll(List.of(args));
            return exec(cmd);
        }

        static Result exec(List<String> cmd) throws Exception {
            return ChildProcess.start(cmd, Map.of(), null, Integer.MAX_VALUE).finish(LIMIT);
        }
    }

    static String noPerfData(String pid) {
        return P + "note: process " + pid + " keeps no performance data (it runs with -XX:-UsePerfData or"
                + " -XX:+PerfDisableSharedMem), so whether attaching is off is read from its command line, its option"
                + " variables and the files they name";
    }

    static void expectTool(Result tool, int status, String line, List<String> stderr) {
        expectTool("the tool", tool, status, line, stderr);
    }

    // A success's line is on standard output; a refusal's on standard error, with nothing on standard output.
    static void expectTool(String what, Result tool, int status, String line, List<String> stderr) {
        check.equal(status, tool.exit(), what + ": exit status");
        List<String> out = tool.stdout().stream().map(l -> l.replaceAll("; version [^;]*", "; version V")).toList();
        List<String> err = new ArrayList<>(stderr);
        if (status != 0) err.add(line);
        check.that(out.equals(status == 0 ? List.of(line) : List.of()), what + ": standard output " + out
                + (status == 0 ? ", expected [" + line + "]" : ", expected nothing"));
        check.that(tool.stderr().equals(err), what + ": standard error " + tool.stderr() + ", expected " + err);
    }

    // ---- the workload

    /** One round as the workload reports it: what is enabled, each counter's value and its rise. */
    record Round(String enabled, Map<String, Long> values, Map<String, Long> rise) {}

    private static final Pattern ROUND = Pattern.compile("workload: mbean enabled=(\\S*)((?: \\w+=\\d+ \\+\\d+)+)");
    private static final Pattern COUNTER = Pattern.compile(" (\\w+)=(\\d+) \\+(\\d+)");

    // Runs one round; checks is null where the JVM has no MXBean of the profiler.
    static void round(Target target, Consumer<Round> checks) throws Exception {
        target.child.send("round");
        String line = target.child.await("workload: mbean ", LIMIT);
        if (line == null) {
            check.fail("the workload did not finish a round");
        } else if (checks == null) {
            check.that(line.equals("workload: mbean absent"), "an MXBean where none may be: " + line);
        } else {
            Matcher m = ROUND.matcher(line);
            if (!m.matches()) {
                check.fail("no MXBean counts in: " + line);
                return;
            }
            Map<String, Long> values = new HashMap<>();
            Map<String, Long> rise = new HashMap<>();
            for (Matcher c = COUNTER.matcher(m.group(2)); c.find(); ) {
                values.put(c.group(1), Long.parseLong(c.group(2)));
                rise.put(c.group(1), Long.parseLong(c.group(3)));
            }
            checks.accept(new Round(m.group(1), values, rise));
        }
    }

    // The rise over one round lies in [low, high): what the round did, and little else.
    static void rose(Round round, String counter, long low, long high) {
        long rise = round.rise().get(counter);
        check.that(rise >= low && rise < high, counter + " rose by " + rise + " in a round, expected " + low + " to " + (high - 1));
    }

    // The agent's collections against the JVM's own over a round: the two are read one after the
    // other, so a collection may fall between them at either end. (The round's System.gc() calls
    // almost always collect, but a thread in a JNI critical region puts them off.)
    static void collectionsRose(Round round) {
        long jvm = round.rise().get(AttachTarget.JVM_COLLECTIONS);
        long agent = round.rise().get("GcCount");
        check.that(Math.abs(agent - jvm) <= 1, "GcCount rose by " + agent + " in a round, the JVM's beans by " + jvm);
    }

    // The round's own waits (WAITS timed waits, and a join on each of its threads while it is
    // alive) counted, and at most those plus the waits of the JVM's other threads meanwhile.
    static void waitsRose(Round round) {
        long agent = round.rise().get("MonitorWaits");
        long others = round.rise().get(AttachTarget.OTHERS_WAITED);
        long most = AttachTarget.WAITS + AttachTarget.THREADS + others + 10;
        check.that(agent >= AttachTarget.WAITS && agent <= most,
                "MonitorWaits rose by " + agent + " in a round, expected " + AttachTarget.WAITS + " to " + most
                        + " (the other threads waited " + others + " times)");
    }

    static boolean userExists(String user) throws IOException {
        return Files.readAllLines(Path.of("/etc/passwd")).stream().anyMatch(l -> l.startsWith(user + ":"));
    }

    /** A workload JVM started without any agent, driven through its standard input. */
    record Target(ChildProcess child, Path java, List<String> flags) {
        static Target start(Path java, List<String> flags) throws Exception {
            return start(java, flags, Map.of(), null);
        }

        // As user when given, in /tmp (which every user may enter); returns once it is ready.
        static Target start(Path java, List<String> flags, Map<String, String> env, String user) throws Exception {
            List<String> cmd = new ArrayList<>();
            if (user != null) {
                cmd.addAll(RUNUSER);
                cmd.addAll(List.of(user, "--"));
            }
            cmd.addAll(List.of(java.toString(), "-Xmx64m", "-XX:+UseSerialGC"));
            cmd.addAll(flags);
            cmd.addAll(List.of("-cp", Jvm.classPath(), "attach.AttachTarget"));
            Target t = new Target(ChildProcess.start(cmd, env, Path.of("/tmp"), Integer.MAX_VALUE), java, flags);
            if (t.child.await("workload: ready", LIMIT) == null) {
                throw new IllegalStateException("the workload did not start: " + t.child.stop(LIMIT).transcript());
            }
            return t;
        }

        // The JVM's own process id: under runuser it is the child of the process started.
        String pid() {
            return Long.toString(ProcessHandle.of(child.pid()).flatMap(h -> h.children().findFirst())
                    .map(ProcessHandle::pid).orElse(child.pid()));
        }

        int jdk() {
            return feature(java.getParent().getParent());
        }

        // What the tool says before it attaches to this target.
        List<String> note() {
            int feature = jdk();
            if (feature < 21) return List.of();
            return List.of(P + "note: process " + pid() + " runs JDK " + feature + ", which prints warnings on its"
                    + " standard error about each agent loaded while it runs, unless it was started with"
                    + " -XX:+EnableDynamicAgentLoading; the profiler works all the same");
        }

        Result quit(Check c) throws Exception {
            child.send("quit");
            Result r = child.finish(LIMIT);
            c.that(r.clean(), "the workload: " + r.problem());
            return r;
        }

        static int feature(Path home) {
            try {
                for (String line : Files.readAllLines(home.resolve("release"))) {
                    Matcher m = Pattern.compile("JAVA_VERSION=\"(\\d+).*").matcher(line);
                    if (m.matches()) return Integer.parseInt(m.group(1));
                }
            } catch (IOException e) {
                throw new IllegalStateException("no release file in " + home, e);
            }
            throw new IllegalStateException("no JAVA_VERSION in " + home.resolve("release"));
        }
    }
}
