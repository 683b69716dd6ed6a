package e2e;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;

/**
 * Runs one scenario: starts fresh JVMs (the JDK this launcher runs on) under the agent, checks
 * their console output here and leaves the in-process measurements to {@link Child}.
 *
 * <p>Usage: {@code Launcher <scenario> <agent library> <class path>}.
 */
public final class Launcher {
    static final String INIT = "OrvandaleJvmProfiler> Initializing..";
    static final String DONE = "OrvandaleJvmProfiler> Initializing done!";
    static final String RESTRICTED = "WARNING: A restricted method";

    private static Path lib;
    private static String classPath;
    private static final int FEATURE = Runtime.version().feature();
    private static final Check check = new Check("launcher");

    public static void main(String[] args) throws Exception {
        String scenario = args[0];
        lib = Paths.get(args[1]).toAbsolutePath();
        classPath = args[2];
        System.err.println("JDK " + Runtime.version() + " at " + System.getProperty("java.home"));
        switch (scenario) {
            case "loading": loading(); break;
            case "gc-serial": agentRun("gc", List.of("-XX:+UseSerialGC"), "exact-time"); break;
            case "gc-g1": agentRun("gc", List.of("-XX:+UseG1GC"), "exact"); break;
            case "gc-others": gcOthers(); break;
            case "debug-texts": debugTexts(); break;
            default: agentRun(scenario, List.of()); break;
        }
        check.exit();
    }

    /** The outcome of one child JVM. */
    static final class Result {
        final int exit;
        final List<String> stdout;
        final String stderr;

        Result(int exit, List<String> stdout, String stderr) {
            this.exit = exit;
            this.stdout = stdout;
            this.stderr = stderr;
        }
    }

    static Result run(Path cwd, List<String> jvmFlags, String... childArgs) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>();
        cmd.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        cmd.add("-Xmx64m");
        // JDK 22 and later warn at System.load unless native access is granted.
        if (FEATURE >= 22) cmd.add("--enable-native-access=ALL-UNNAMED");
        List<String> env = new ArrayList<>();
        for (String f : jvmFlags) {
            if (f.startsWith("ENV:")) env.add(f.substring(4)); else cmd.add(f);
        }
        cmd.addAll(List.of("-cp", classPath, "e2e.Child"));
        cmd.addAll(Arrays.asList(childArgs));
        System.err.println("$ " + String.join(" ", cmd));
        ProcessBuilder pb = new ProcessBuilder(cmd);
        if (cwd != null) pb.directory(cwd.toFile());
        for (String e : env) {
            int eq = e.indexOf('=');
            pb.environment().put(e.substring(0, eq), e.substring(eq + 1));
            System.err.println("  with " + e);
        }
        Process p = pb.start();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        Thread o = pump(p.getInputStream(), out);
        Thread e = pump(p.getErrorStream(), err);
        if (!p.waitFor(150, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            check.fail("child " + Arrays.toString(childArgs) + " timed out");
        }
        o.join();
        e.join();
        String stderr = err.toString(StandardCharsets.UTF_8);
        System.err.print(stderr.indent(4));
        List<String> lines = Arrays.asList(out.toString(StandardCharsets.UTF_8).split("\n", -1));
        // The text after the last line end is empty when the output ends with one.
        lines = new ArrayList<>(lines);
        if (!lines.isEmpty() && lines.get(lines.size() - 1).isEmpty()) lines.remove(lines.size() - 1);
        return new Result(p.exitValue(), lines, stderr);
    }

    private static Thread pump(InputStream in, ByteArrayOutputStream to) {
        Thread t = new Thread(() -> {
            try {
                in.transferTo(to);
            } catch (IOException ignored) {
                // the child is gone
            }
        });
        t.start();
        return t;
    }

    static String agentPath() {
        return "-agentpath:" + lib;
    }

    /** A child under the agent with the debug flag off: passes, and writes only the start-up lines. */
    static Result agentRun(String scenario, List<String> flags, String... args) throws Exception {
        List<String> all = new ArrayList<>(flags);
        all.add(agentPath());
        String[] childArgs = new String[args.length + 1];
        childArgs[0] = scenario;
        System.arraycopy(args, 0, childArgs, 1, args.length);
        Result r = run(null, all, childArgs);
        expectPass(r, scenario);
        expectStartupOnly(r, scenario);
        return r;
    }

    static void expectPass(Result r, String what) {
        check.equal(0, r.exit, what + ": child exit status");
        check.that(!r.stderr.contains(RESTRICTED), what + ": the JVM warned about a restricted method");
    }

    static void expectStartupOnly(Result r, String what) {
        check.that(r.stdout.equals(List.of(INIT, DONE)),
                what + ": with the debug flag off stdout must be exactly the two start-up lines, was " + r.stdout);
    }

    // ---- loading: how the JVM names the library, and what JvmpiJni makes of it ----

    private static void loading() throws Exception {
        Path dir = lib.getParent();
        String name = lib.getFileName().toString();
        Path copyDir = Files.createTempDirectory("jvmprof-copy");
        Path copy = copyDir.resolve(name);
        Files.copy(lib, copy, StandardCopyOption.REPLACE_EXISTING);
        Path linkDir = Files.createTempDirectory("jvmprof-link");
        Path link = Files.createSymbolicLink(linkDir.resolve(name), lib);
        try {
            String active = "probe-active";
            Object[][] variants = {
                // description, cwd, JVM flags, child mode, expected library, stdout
                {"absolute -agentpath", null, List.of(agentPath()), active, lib, List.of(INIT, DONE)},
                {"empty option string", null, List.of(agentPath() + "="), active, lib, List.of(INIT, DONE)},
                {"option string", null, List.of(agentPath() + "=debug=1,verbose,x=y"), active, lib, List.of(INIT, DONE)},
                {"relative -agentpath", dir, List.of("-agentpath:./" + name), active, lib, List.of(INIT, DONE)},
                {"-agentlib found through LD_LIBRARY_PATH", null,
                    List.of("ENV:LD_LIBRARY_PATH=" + dir, "-agentlib:JvmProfAgent"), active, lib, List.of(INIT, DONE)},
                {"-agentpath with -Djvmprof.library naming a copy", null,
                    List.of(agentPath(), "-Djvmprof.library=" + copy), active, lib, List.of(INIT, DONE)},
                {"-agentpath through a symbolic link", null, List.of("-agentpath:" + link), active, lib,
                    List.of(INIT, DONE)},
                {"no agent, -Djvmprof.library", null, List.of("-Djvmprof.library=" + lib), "probe-inactive", lib, List.of()},
                {"no agent, a copy named by -Djvmprof.library", null, List.of("-Djvmprof.library=" + copy),
                    "probe-inactive", copy, List.of()},
                {"no agent, no library", null, List.of(), "probe-unloaded", "-", List.of()},
            };
            for (Object[] v : variants) {
                String what = (String) v[0];
                @SuppressWarnings("unchecked")
                List<String> flags = (List<String>) v[2];
                Result r = run((Path) v[1], flags, (String) v[3], v[4].toString());
                expectPass(r, what);
                check.that(r.stdout.equals(v[5]), what + ": stdout " + r.stdout + ", expected " + v[5]);
                // Each caller says what it needs: the child prints the status, JvmpiJni nothing.
                check.that(!r.stderr.contains("JvmpiJni"), what + ": JvmpiJni printed on stderr");
            }
        } finally {
            Files.deleteIfExists(copy);
            Files.deleteIfExists(copyDir);
            Files.deleteIfExists(link);
            Files.deleteIfExists(linkDir);
        }
    }

    // ---- collectors measured rather than held to the beans exactly ----

    private static void gcOthers() throws Exception {
        // What the agent's count (one per stop-the-world pause) is held to, as measured per JDK:
        // "all" beans, the beans whose name holds "Pauses", at most or at least all beans.
        String[][] collectors = {
            // JDK 17 scavenges before a full collection in the same pause, and counts both in the beans.
            {"Parallel", FEATURE >= 25 ? "all" : "at-most-all", "-XX:+UseParallelGC"},
            // Remark and cleanup pauses have a bean ("G1 Concurrent GC") from JDK 20 on only.
            {"G1 with concurrent cycles", FEATURE >= 20 ? "all" : "at-least-all", "-XX:+UseG1GC",
                "-XX:+ExplicitGCInvokesConcurrent"},
            // JDK 17's "ZGC Pauses" bean also counts pauses that send no collection events.
            {"ZGC", FEATURE >= 21 ? "pauses" : "at-most-pauses", "-XX:+UseZGC"},
            {"Shenandoah", "pauses", "-XX:+UseShenandoahGC"},
        };
        for (String[] c : collectors) {
            List<String> flags = new ArrayList<>(Arrays.asList(c).subList(2, c.length));
            flags.add("-Xmx128m");
            List<String> probe = new ArrayList<>(flags);
            probe.add("-version");
            Process p = new ProcessBuilder(Paths.get(System.getProperty("java.home"), "bin", "java").toString())
                    .command(concat(Paths.get(System.getProperty("java.home"), "bin", "java").toString(), probe))
                    .redirectErrorStream(true).start();
            p.getInputStream().readAllBytes();
            if (p.waitFor() != 0) {
                System.err.println("SKIP " + c[0] + ": this JVM does not offer it");
                continue;
            }
            System.err.println("== " + c[0]);
            agentRun("gc", flags, c[1]);
        }
    }

    private static List<String> concat(String first, List<String> rest) {
        List<String> all = new ArrayList<>();
        all.add(first);
        all.addAll(rest);
        return all;
    }

    // ---- debug texts: each step of the child, between its markers, writes exactly these lines ----

    private static final String P = "OrvandaleJvmProfiler> ";
    private static final String TIME = P + "getTimeInMillisNew: time=#";

    private static void debugTexts() throws Exception {
        Result r = run(null, List.of("-XX:+UseSerialGC", agentPath()), "debug");
        expectPass(r, "debug");
        Object[][] steps = {
            {"start", new String[] {INIT, DONE}},
            {"switch threads on", new String[] {P + "Enabling JVM event type: 52 "}},
            {"one thread", new String[] {
                P + "JVM Profiler has been notified of a Thread Start event.", P + "onEventThreadStarted: 1 "}},
            {"get threads started", new String[] {P + "getThreadStarted = 1 "}},
            {"switch monitors on", new String[] {P + "Enabling JVM event type: 73 ", P + "Enabling JVM event type: 74 "}},
            {"one wait", new String[] {
                P + "JVM Profiler has been notified of a Monitor Wait event.",
                P + "onEventMonitorWait: timeout=5 ", P + "onEventMonitorWait: numWaits=1 ", TIME,
                TIME, P + "onEventMonitorWaited: time waited=# ",
                P + "JVM Profiler has been notified of a Monitor Waited event."}},
            {"get wait time", new String[] {
                P + "getStatData() for 20 ", P + "getAvgLockWaitTime ",
                P + " count = 1; min = #; max = #; total = #; sumSq = # "}},
            {"switch monitors off", new String[] {P + "Disabling event type: 73 ", P + "Disabling event type: 74 "}},
            {"switch GC on", new String[] {
                P + "Enabling JVM event type: 81 ", TIME, P + "Enabling JVM event type: 82 "}},
            {"one collection", new String[] {
                P + "JVM Profiler has been notified of a GC start event.", TIME, P + "onEventGCStart: 1, # ",
                P + "JVM Profiler has been notified of a GC finish event.", TIME, P + "onEventGCFinish: # "}},
            {"get GC", new String[] {
                P + "getNumGCCalls = 1 ", P + "getStatData() for 13 ", P + "getAvgGCTime ",
                P + " count = 1; min = #; max = #; total = #; sumSq = # "}},
            {"unknown identifiers", new String[] {P + "getStatData() for 11 "}},
            {"unknown category", new String[] {}},
            {"switch GC and threads off", new String[] {
                P + "Disabling event type: 81 ", P + "Disabling event type: 82 ", P + "Disabling event type: 52 "}},
            {"debug off", new String[] {}},
        };
        List<List<String>> blocks = new ArrayList<>();
        List<String> current = new ArrayList<>();
        List<String> names = new ArrayList<>();
        names.add("start");
        for (String line : r.stdout) {
            if (line.startsWith("@@ ")) {
                blocks.add(current);
                current = new ArrayList<>();
                names.add(line.substring(3));
            } else {
                current.add(line);
            }
        }
        blocks.add(current);
        check.equal(steps.length, blocks.size(), "number of steps in the child's output " + names);
        for (int i = 0; i < Math.min(steps.length, blocks.size()); i++) {
            String name = (String) steps[i][0];
            check.that(name.equals(names.get(i)), "step " + i + " is '" + names.get(i) + "', expected '" + name + "'");
            String[] want = (String[]) steps[i][1];
            List<String> got = blocks.get(i);
            boolean same = want.length == got.size();
            for (int k = 0; same && k < want.length; k++) same = matches(want[k], got.get(k));
            check.that(same, "step '" + name + "': expected " + Arrays.toString(want) + ", got " + got);
        }
    }

    /** '#' in a wanted line stands for an integer. */
    static boolean matches(String want, String got) {
        String[] parts = want.split("#", -1);
        StringBuilder re = new StringBuilder(Pattern.quote(parts[0]));
        for (int i = 1; i < parts.length; i++) re.append("-?\\d+").append(Pattern.quote(parts[i]));
        return got.matches(re.toString());
    }
}
