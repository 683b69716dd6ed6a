package attach;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Attaches the profiler to workloads started without any agent, with the tool of the JDK this
 * runs on: {@code AttachTest <scenario> <library> <jvmprof-agent.jar> <workload.jar> [<target JDK home>]}.
 * The target runs on the given JDK (default: this one). Exit 0 when every check held, 77 when
 * the scenario cannot run here, 1 otherwise.
 */
public final class AttachTest {
    static final String P = "jvmprof-agent: ";
    static final String MXBEAN = "MXBean com.tarvik.ov.qrn.server.jvmpi:type=JvmProfiler";
    static final String ALL = "GcCount, GcInterval, GcDuration, ThreadsStarted, ThreadsEnded, MonitorWaits, MonitorWaitTime";
    static final String INIT = "OrvandaleJvmProfiler> Initializing..";
    static final String DONE = "OrvandaleJvmProfiler> Initializing done!";
    static final String DYNAMIC_WARNING = "WARNING: A JVM TI agent has been loaded dynamically";
    static final int SKIP = 77;

    private static Path lib;
    private static Path jar;
    private static Path workloadJar;
    private static Path targetHome;
    private static final List<String> problems = new ArrayList<>();
    private static final List<String> transcript = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        lib = Path.of(args[1]).toAbsolutePath().normalize();
        jar = Path.of(args[2]).toAbsolutePath().normalize();
        workloadJar = Path.of(args[3]).toAbsolutePath().normalize();
        targetHome = Path.of(args.length > 4 ? args[4] : System.getProperty("java.home"));
        System.err.println("tool on JDK " + Runtime.version() + ", target on " + targetHome);
        int status = switch (args[0]) {
            case "workload" -> workload();
            case "jcmd" -> jcmd();
            case "errors" -> errors();
            case "other-user" -> otherUser();
            case "cross" -> cross();
            default -> throw new IllegalArgumentException("unknown scenario " + args[0]);
        };
        if (status == 0 && !problems.isEmpty()) {
            transcript.forEach(System.err::println);
            problems.forEach(p -> System.err.println("FAIL " + p));
            status = 1;
        }
        System.exit(status);
    }

    // Attach, attach again with other options, then switch everything off; the native agent
    // starts once and the MXBean follows each step.
    static int workload() throws Exception {
        try (Proc target = Target.start(List.of())) {
            expectRound(target, null);
            String pid = target.pid();

            Tool first = Tool.run(List.of(), "attach", pid);
            expectTool(first, 0, P + "process " + pid + ": native agent " + lib + " started; companion started: profiling "
                    + ALL + "; " + MXBEAN + "; version V", noteFor(target));
            expectRound(target, round -> {
                expect("enabled after the first attach", round.enabled, ALL.replace(", ", "+"));
                roseBy(round, "MonitorWaits", Workload.WAITS, Workload.WAITS + Workload.THREADS + 30);
                roseBy(round, "GcCount", Workload.GCS, Workload.GCS + 3);
                roseBy(round, "ThreadsStarted", Workload.THREADS, Workload.THREADS + 5);
                roseBy(round, "ThreadsEnded", Workload.THREADS, Workload.THREADS + 5);
            });

            Tool again = Tool.run(List.of(), "attach", pid, "stats=gc+thread,report=200ms");
            expectTool(again, 0, P + "process " + pid + ": native agent already running (" + lib + "), not loaded again;"
                    + " options applied to the running companion: profiling GcCount, GcInterval, GcDuration,"
                    + " ThreadsStarted, ThreadsEnded; " + MXBEAN + "; report every 200 ms; version V", noteFor(target));
            expectRound(target, round -> {
                expect("enabled after the second attach", round.enabled, "GcCount+GcInterval+GcDuration+ThreadsStarted+ThreadsEnded");
                expect("monitor waits, switched off", round.values.get("MonitorWaits"), 0L);
                roseBy(round, "GcCount", Workload.GCS, Workload.GCS + 3);
                roseBy(round, "ThreadsStarted", Workload.THREADS, Workload.THREADS + 5);
            });
            if (target.await(Pattern.compile("jvmprof-agent: report uptime=.* GcCount=\\d+ .*"), 10) == null) {
                problems.add("no periodic report after report=200ms");
            }

            Tool off = Tool.run(List.of(), "attach", pid, "stats=none");
            expectTool(off, 0, P + "process " + pid + ": native agent already running (" + lib + "), not loaded again;"
                    + " options applied to the running companion: profiling none; " + MXBEAN + "; version V;"
                    + " every statistic is off and no JVM TI event is enabled; a JVM cannot unload an agent, so both"
                    + " stay loaded", noteFor(target));
            int reportsBefore = target.count(line -> line.startsWith("jvmprof-agent: report"));
            expectRound(target, round -> {
                expect("enabled after stats=none", round.enabled, "");
                for (String c : Workload.COUNTERS) expect(c + " after stats=none", round.values.get(c), 0L);
            });
            expect("reports after report went off", target.count(l -> l.startsWith("jvmprof-agent: report")), reportsBefore);

            target.quit();
            expect("start-up lines", List.of(target.count(INIT::equals), target.count(DONE::equals)), List.of(1, 1));
        }
        return 0;
    }

    // jcmd loads both halves; started so that the JDK warns about nothing, the target stays silent.
    static int jcmd() throws Exception {
        int feature = feature(targetHome);
        List<String> quiet = new ArrayList<>();
        if (feature >= 21) quiet.add("-XX:+EnableDynamicAgentLoading");
        if (feature >= 24) quiet.add("--enable-native-access=ALL-UNNAMED");
        try (Proc target = Target.start(quiet)) {
            String pid = target.pid();
            String jcmd = targetHome.resolve("bin/jcmd").toString();
            Tool loadLib = Tool.exec(List.of(jcmd, pid, "JVMTI.agent_load", lib.toString()));
            expect("jcmd agent_load of the library", loadLib.out.contains("return code: 0"), true);
            // jcmd splits its arguments at '=': the options go in double quotes.
            Tool loadJar = Tool.exec(List.of(jcmd, pid, "JVMTI.agent_load", jar.toString(), "\"stats=monitor\""));
            expect("jcmd agent_load of the companion", loadJar.out.contains("return code: 0"), true);
            expectRound(target, round -> {
                expect("enabled after jcmd", round.enabled, "MonitorWaits+MonitorWaitTime");
                roseBy(round, "MonitorWaits", Workload.WAITS, Workload.WAITS + Workload.THREADS + 30);
                expect("collections, off", round.values.get("GcCount"), 0L);
            });
            Tool tool = Tool.run(List.of(), "attach", pid, "stats=gc");
            expectTool(tool, 0, P + "process " + pid + ": native agent already running (" + lib + "), not loaded again;"
                    + " options applied to the running companion: profiling GcCount, GcInterval, GcDuration; " + MXBEAN
                    + "; version V", List.of());
            target.quit();
            expect("start-up lines", List.of(target.count(INIT::equals), target.count(DONE::equals)), List.of(1, 1));
            expect("target's standard error", target.stderrLines().stream().filter(l -> l.startsWith("WARNING")).toList(),
                    List.of());
        }
        return 0;
    }

    /** One refusal: the tool's arguments (PID stands for the target's), its status and line. */
    record Refusal(String name, List<String> targetFlags, Map<String, String> targetEnv, List<String> args,
                   int status, String line) {}

    static int errors() throws Exception {
        String disabled = "the JVM was started with -XX:+DisableAttachMechanism, which turns attaching off; start it with"
                + " -agentpath:<path>/libJvmProfAgent.so -javaagent:<path>/jvmprof-agent.jar instead";
        List<Refusal> cases = List.of(
            new Refusal("attach mechanism disabled", List.of("-XX:+DisableAttachMechanism"), Map.of(),
                    List.of("attach", "PID"), 1, P + "cannot attach to process PID: " + disabled),
            // Without perf data the JDK's attach API cannot tell either: only the tool's own check keeps
            // it from signalling the JVM (a thread dump) and waiting out its timeout.
            new Refusal("attach mechanism disabled through JAVA_TOOL_OPTIONS, no perf data", List.of("-XX:-UsePerfData"),
                    Map.of("JAVA_TOOL_OPTIONS", "-XX:+DisableAttachMechanism"), List.of("attach", "PID"), 1,
                    P + "cannot attach to process PID: " + disabled),
            new Refusal("library path that does not exist", List.of(), Map.of(),
                    List.of("attach", "--agent", "/nonexistent/lib/libJvmProfAgent.so", "PID"), 1,
                    P + "the native agent /nonexistent/lib/libJvmProfAgent.so does not exist"),
            new Refusal("bad option", List.of(), Map.of(), List.of("attach", "PID", "stats=gc,report=10x"), 2,
                    P + "bad option \"report=10x\": report is a positive whole number with the unit ms, s or m (500ms,"
                            + " 10s, 1m; no unit: seconds), or off; nothing was attached"));
        for (Refusal c : cases) {
            try (Proc target = Target.start(c.targetFlags(), c.targetEnv(), null)) {
                List<String> args = c.args().stream().map(a -> a.equals("PID") ? target.pid() : a).toList();
                Tool tool = Tool.run(List.of(), args.toArray(String[]::new));
                expectTool(tool, c.status(), c.line().replace("PID", target.pid()), List.of(), c.name());
                // Nothing reached the JVM: no agent, no signal.
                expectRound(target, null);
                expect(c.name() + ": thread dumps in the target", target.count(l -> l.startsWith("Full thread dump")), 0);
            }
        }

        Process sleeper = new ProcessBuilder("sleep", "60").start();
        try {
            String pid = Long.toString(sleeper.pid());
            Tool tool = Tool.run(List.of(), "attach", pid);
            expectTool(tool, 1, P + "cannot attach to process " + pid + " (sleep): it is not a Java virtual machine (it"
                    + " has no libjvm.so mapped)", List.of(), "not a JVM");
            expect("not a JVM: the process lives on", sleeper.isAlive(), true);
        } finally {
            sleeper.destroy();
        }
        Process ended = new ProcessBuilder("true").start();
        ended.waitFor();
        String gone = Long.toString(ended.pid());
        expectTool(Tool.run(List.of(), "attach", gone), 1, P + "cannot attach to process " + gone
                + ": there is no such process", List.of(), "no such process");
        expectTool(Tool.run(List.of(), "attach", "java"), 2, P + "\"java\" is not a process id; usage: java -jar"
                + " jvmprof-agent.jar attach [--agent PATH] PID [OPTIONS]  (OPTIONS as for -javaagent: stats=LIST,"
                + " debug[=on|off], report=INTERVAL|off, format=line|table)", List.of(), "not a process id");
        return 0;
    }

    // A JVM of another user: refused for a plain user, allowed for root.
    static int otherUser() throws Exception {
        if (!System.getProperty("user.name").equals("root") || !Files.isExecutable(Path.of("/usr/sbin/runuser"))
                || !userExists("nobody") || !userExists("daemon")) {
            System.out.println("skipped: needs root, runuser and the users nobody and daemon");
            return SKIP;
        }
        List<String> asNobody = List.of("/usr/sbin/runuser", "-u", "nobody", "--");
        try (Proc rootsJvm = Target.start(List.of())) {
            String pid = rootsJvm.pid();
            expectTool(Tool.run(asNobody, "attach", pid), 1, P + "cannot attach to process " + pid + " (java): it belongs"
                    + " to user root and this tool runs as nobody; run the tool as root", List.of(), "nobody to root");
            expectRound(rootsJvm, null);
        }
        try (Proc nobodysJvm = Target.start(List.of(), Map.of(), asNobody)) {
            String pid = nobodysJvm.pid();
            expectTool(Tool.run(List.of("/usr/sbin/runuser", "-u", "daemon", "--"), "attach", pid), 1,
                    P + "cannot attach to process " + pid + " (java): it belongs to user nobody and this tool runs as"
                            + " daemon; run the tool as nobody (or as root)", List.of(), "daemon to nobody");
            expectRound(nobodysJvm, null);
            Tool root = Tool.run(List.of(), "attach", pid, "stats=thread");
            expect("root to nobody: status", root.status, 0);
            expectRound(nobodysJvm, round -> roseBy(round, "ThreadsStarted", Workload.THREADS, Workload.THREADS + 5));
        }
        return 0;
    }

    // This JDK's tool, another JDK's target.
    static int cross() throws Exception {
        try (Proc target = Target.start(List.of())) {
            String pid = target.pid();
            Tool tool = Tool.run(List.of(), "attach", pid, "stats=monitor+thread");
            expectTool(tool, 0, P + "process " + pid + ": native agent " + lib + " started; companion started: profiling"
                    + " ThreadsStarted, ThreadsEnded, MonitorWaits, MonitorWaitTime; " + MXBEAN + "; version V",
                    noteFor(target));
            expectRound(target, round -> {
                roseBy(round, "MonitorWaits", Workload.WAITS, Workload.WAITS + Workload.THREADS + 30);
                roseBy(round, "ThreadsStarted", Workload.THREADS, Workload.THREADS + 5);
            });
        }
        return 0;
    }

    // ---- checks

    static List<String> noteFor(Proc target) {
        int feature = feature(targetHome);
        if (feature < 21) return List.of();
        return List.of(P + "note: process " + target.pid() + " runs JDK " + feature + ", which prints warnings on its"
                + " standard error about each agent loaded while it runs, unless it was started with"
                + " -XX:+EnableDynamicAgentLoading"
                + (feature >= 24 ? ", and about the companion's System.load, unless it was started with"
                        + " --enable-native-access=ALL-UNNAMED" : "")
                + "; the profiler works all the same");
    }

    static void expectTool(Tool tool, int status, String line, List<String> stderr) {
        expectTool(tool, status, line, stderr, null);
    }

    // A refusal's line is on standard error and nothing on standard output; a success's on standard output.
    static void expectTool(Tool tool, int status, String line, List<String> stderr, String name) {
        String what = name == null ? "tool" : name;
        expect(what + ": exit status", tool.status, status);
        List<String> out = lines(tool.out).stream().map(AttachTest::withoutVersion).toList();
        if (status == 0) {
            expect(what + ": standard output", out, List.of(line));
            expect(what + ": standard error", lines(tool.err), stderr);
        } else {
            expect(what + ": standard output", out, List.of());
            List<String> err = new ArrayList<>(stderr);
            err.add(line);
            expect(what + ": standard error", lines(tool.err), err);
        }
    }

    static String withoutVersion(String line) {
        return line.replaceAll("; version [^;]*", "; version V");
    }

    /** One round's report from the workload: what is enabled, each counter's value and its increase. */
    record Round(String enabled, Map<String, Long> values, Map<String, Long> added) {}

    private static final Pattern ROUND = Pattern.compile("workload: mbean enabled=(\\S*)((?: \\w+=\\d+ \\+\\d+)+) .*");
    private static final Pattern COUNTER = Pattern.compile(" (\\w+)=(\\d+) \\+(\\d+)");

    // Runs one round; checks is null where no MXBean may exist yet.
    static void expectRound(Proc target, Consumer<Round> checks) throws Exception {
        target.send("round");
        String line = target.await(Pattern.compile("workload: mbean .*"), 30);
        if (line == null) {
            problems.add("the workload did not finish a round");
            return;
        }
        if (checks == null) {
            expect("MXBean before any attach", line, "workload: mbean absent");
            return;
        }
        Matcher m = ROUND.matcher(line);
        if (!m.matches()) {
            problems.add("no MXBean counts in: " + line);
            return;
        }
        Map<String, Long> values = new HashMap<>();
        Map<String, Long> added = new HashMap<>();
        Matcher c = COUNTER.matcher(m.group(2));
        while (c.find()) {
            values.put(c.group(1), Long.parseLong(c.group(2)));
            added.put(c.group(1), Long.parseLong(c.group(3)));
        }
        checks.accept(new Round(m.group(1), values, added));
    }

    // The increase over one round lies in [low, high): what the round did, and little else.
    static void roseBy(Round round, String counter, long low, long high) {
        long added = round.added().get(counter);
        if (added < low || added >= high) {
            problems.add(counter + " rose by " + added + " in a round, expected at least " + low + " and below " + high);
        }
    }

    static void expect(String what, Object actual, Object expected) {
        if (!expected.equals(actual)) problems.add(what + ": expected " + expected + ", got " + actual);
    }

    static List<String> lines(String text) {
        return text.isEmpty() ? List.of() : List.of(text.split("\n"));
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

    static boolean userExists(String user) throws IOException {
        return Files.readAllLines(Path.of("/etc/passwd")).stream().anyMatch(l -> l.startsWith(user + ":"));
    }

    // ---- processes

    /** A finished tool run (or any command). */
    record Tool(int status, String out, String err) {
        static Tool run(List<String> asUser, String... args) throws Exception {
            List<String> cmd = new ArrayList<>(asUser);
            cmd.addAll(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-jar", jar.toString()));
            cmd.addAll(List.of(args));
            return exec(cmd);
        }

        static Tool exec(List<String> cmd) throws Exception {
            transcript.add("$ " + String.join(" ", cmd));
            Process p = new ProcessBuilder(cmd).start();
            ByteArrayOutputStream err = new ByteArrayOutputStream();
            Thread errReader = new Thread(() -> drain(p.getErrorStream(), err));
            errReader.start();
            String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
            if (!p.waitFor(60, TimeUnit.SECONDS)) p.destroyForcibly();
            errReader.join();
            Tool t = new Tool(p.exitValue(), out, err.toString(StandardCharsets.UTF_8));
            transcript.add("  exit " + t.status + "\n  out: " + t.out.strip() + "\n  err: " + t.err.strip());
            return t;
        }
    }

    static void drain(InputStream in, ByteArrayOutputStream to) {
        try {
            in.transferTo(to);
        } catch (IOException e) {
            // the process is gone; what was read is kept
        }
    }

    /** A running workload JVM, driven through its standard input. */
    static final class Proc implements AutoCloseable {
        private static final String END = new String("end of output");
        private final Process process;
        private final Writer stdin;
        private final List<String> stdout = new ArrayList<>();
        private final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
        private final ByteArrayOutputStream stderr = new ByteArrayOutputStream();
        private final Thread errReader;

        Proc(List<String> cmd, Map<String, String> env) throws IOException {
            transcript.add("$ " + (env.isEmpty() ? "" : env + " ") + String.join(" ", cmd));
            ProcessBuilder pb = new ProcessBuilder(cmd).directory(Path.of("/tmp").toFile());
            pb.environment().putAll(env);
            process = pb.start();
            stdin = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
            Thread outReader = new Thread(this::readLines);
            outReader.setDaemon(true);
            outReader.start();
            errReader = new Thread(() -> drain(process.getErrorStream(), stderr));
            errReader.setDaemon(true);
            errReader.start();
        }

        private void readLines() {
            try (var r = new java.io.BufferedReader(new java.io.InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
                for (String line; (line = r.readLine()) != null; ) {
                    synchronized (stdout) {
                        stdout.add(line);
                    }
                    lines.add(line);
                }
            } catch (IOException e) {
                // the process is gone
            }
            lines.add(END);
        }

        // The Java process's own id; runuser, when the target runs as another user, is its parent.
        String pid() {
            return Long.toString(process.descendants().findFirst().map(ProcessHandle::pid).orElse(process.pid()));
        }

        void send(String command) throws IOException {
            stdin.write(command + "\n");
            stdin.flush();
        }

        // The next standard output line that matches, or null after seconds or at the end.
        String await(Pattern pattern, long seconds) throws InterruptedException {
            long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
            while (true) {
                String line = lines.poll(Math.max(0, end - System.nanoTime()), TimeUnit.NANOSECONDS);
                if (line == null || line == END) return null;
                if (pattern.matcher(line).matches()) return line;
            }
        }

        int count(java.util.function.Predicate<String> which) {
            synchronized (stdout) {
                return (int) stdout.stream().filter(which).count();
            }
        }

        List<String> stderrLines() throws InterruptedException {
            errReader.join(5000);
            synchronized (stderr) {
                return lines(stderr.toString(StandardCharsets.UTF_8));
            }
        }

        void quit() throws Exception {
            send("quit");
            if (!process.waitFor(30, TimeUnit.SECONDS)) problems.add("the workload did not quit");
            else expect("workload exit status", process.exitValue(), 0);
        }

        @Override
        public void close() {
            try {
                if (process.isAlive()) {
                    process.descendants().forEach(ProcessHandle::destroy);
                    process.destroy();
                    process.waitFor(10, TimeUnit.SECONDS);
                }
                transcript.add("--- workload stderr\n" + String.join("\n", stderrLines()));
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            synchronized (stdout) {
                transcript.add("--- workload stdout\n" + String.join("\n", stdout));
            }
        }
    }

    static final class Target {
        static Proc start(List<String> flags) throws Exception {
            return start(flags, Map.of(), null);
        }

        // The workload on the target JDK, without any agent, as asUser when given; returns once it is ready.
        static Proc start(List<String> flags, Map<String, String> env, List<String> asUser) throws Exception {
            List<String> cmd = new ArrayList<>(asUser == null ? List.of() : asUser);
            cmd.add(targetHome.resolve("bin/java").toString());
            cmd.addAll(List.of("-Xmx64m", "-XX:+UseSerialGC"));
            cmd.addAll(flags);
            cmd.addAll(List.of("-cp", workloadJar.toString(), "attach.Workload"));
            Proc p = new Proc(cmd, env);
            if (p.await(Pattern.compile("workload: ready"), 30) == null) {
                throw new IllegalStateException("the workload did not start: " + p.stderrLines());
            }
            return p;
        }
    }
}
