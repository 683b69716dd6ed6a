package e2e;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.regex.Pattern;
import launcher.Check;
import launcher.GcLog;
import launcher.Jvm;
import launcher.Result;
import launcher.Suite;

/**
 * Runs one test: starts fresh JVMs under the agent, checks their console output here and leaves
 * the in-process measurements to {@link Child}.
 *
 * <p>Usage: {@code Launcher <test>}, with the system properties that {@link Jvm} reads; the tests
 * are the ones {@link #main} declares.
 */
public final class Launcher {
    static final String INIT = "OrvandaleJvmProfiler> Initializing..";
    static final String DONE = "OrvandaleJvmProfiler> Initializing done!";
    static final String RESTRICTED = "WARNING: A restricted method";
    static final Duration LIMIT = Duration.ofSeconds(150);

    private static final int FEATURE = Jvm.FEATURE;
    private static final Check check = new Check("launcher");

    public static void main(String[] args) throws Exception {
        new Suite()
            .test("loads-the-agents-own-library", Launcher::loading)
            .test("serial-pauses-match-the-beans", () -> agentRun("gc", List.of("-XX:+UseSerialGC"), GcRule.EXACT_TIME.name()))
            .test("g1-pauses-match-the-beans", () -> agentRun("gc", List.of("-XX:+UseG1GC"), GcRule.EXACT.name()))
            // JDK 17 scavenges before a full collection in the same pause, and counts both in the beans.
            .test("parallel-pauses-match-the-beans",
                () -> collector(FEATURE >= 25 ? GcRule.EXACT : GcRule.AT_MOST_BEANS, "-XX:+UseParallelGC"))
            // Remark and cleanup pauses have a bean ("G1 Concurrent GC") from JDK 20 on only.
            .test("g1-concurrent-pauses-match-the-beans",
                () -> collector(FEATURE >= 20 ? GcRule.EXACT : GcRule.AT_LEAST_BEANS, "-XX:+UseG1GC", "-XX:+ExplicitGCInvokesConcurrent"))
            // JDK 17's "ZGC Pauses" bean also counts pauses that send no collection events.
            .test("zgc-pauses-match-the-pause-beans",
                () -> collector(FEATURE >= 21 ? GcRule.PAUSE_BEANS : GcRule.AT_MOST_PAUSE_BEANS, "-XX:+UseZGC"))
            .test("shenandoah-pauses-match-the-pause-beans", () -> collector(GcRule.PAUSE_BEANS, "-XX:+UseShenandoahGC"))
            .test("metadata-pauses-counted-once-serial", () -> metadataPauses("-XX:+UseSerialGC"))
            .test("metadata-pauses-counted-once-parallel", () -> metadataPauses("-XX:+UseParallelGC"))
            .test("metadata-pauses-counted-once-g1", () -> metadataPauses("-XX:+UseG1GC"))
            .test("threads-match-the-thread-bean", () -> agentRun("threads", List.of()))
            .test("waits-counted-and-timed", () -> agentRun("waits", List.of()))
            .test("waits-match-flight-recorder", () -> agentRun("waitJfr", List.of()))
            .test("wait-time-only-from-waits-begun-while-on", () -> agentRun("waitTimeFromWaitsBegunWhileOn", List.of()))
            .test("debug-texts-in-order", Launcher::debugTexts)
            .test("bad-input-changes-nothing", () -> agentRun("ids", List.of()))
            .test("virtual-thread-waits-counted-threads-not", 21, () -> agentRun("virtualThreads", List.of()))
            .run(args);
        check.exit();
    }

    static Result run(Jvm jvm, String... childArgs) throws Exception {
        Result r = jvm.run(LIMIT, "e2e.Child", childArgs);
        System.err.print(String.join("\n", r.stderr()).indent(4));
        return r;
    }

    /** A child under the agent with the debug flag off: passes, and writes only the start-up lines. */
    static Result agentRun(String scenario, List<String> flags, String... args) throws Exception {
        List<String> childArgs = new ArrayList<>(List.of(scenario));
        childArgs.addAll(List.of(args));
        Result r = run(new Jvm().flags(flags).flags(Jvm.agentFlag()), childArgs.toArray(String[]::new));
        expectPass(r, scenario);
        expectStartupOnly(r, scenario);
        return r;
    }

    static void expectPass(Result r, String what) {
        check.that(r.passed(), what + ": the child " + (r.problem() != null ? r.problem() : "printed no verdict"));
        check.that(r.stderr().stream().noneMatch(l -> l.contains(RESTRICTED)), what + ": the JVM warned about a restricted method");
    }

    static void expectStartupOnly(Result r, String what) {
        check.that(r.stdout().equals(List.of(INIT, DONE)),
                what + ": with the debug flag off stdout must be exactly the two start-up lines, was " + r.stdout());
    }

    // ---- loading: the JVM binds the natives to its agent; only a JVM without one loads a file ----

    /** One way of starting a JVM, and what the child must find: the file loaded, or "-" for none. */
    record LoadForm(String what, Map<String, String> env, List<String> flags, String probe, String library,
                    List<String> stdout) {
        static LoadForm active(String what, Map<String, String> env, List<String> flags) {
            return new LoadForm(what, env, flags, "probeActive", "-", List.of(INIT, DONE));
        }
    }

    private static void loading() throws Exception {
        Path lib = Jvm.agentLibrary();
        String name = lib.getFileName().toString();
        Path copyDir = Files.createTempDirectory("jvmprof-copy");
        Path copy = copyDir.resolve(name);
        Files.copy(lib, copy, StandardCopyOption.REPLACE_EXISTING);
        String agent = Jvm.agentFlag();
        try {
            List<LoadForm> forms = List.of(
                LoadForm.active("-agentpath with options", Map.of(), List.of(agent + "=debug=1,verbose,x=y")),
                LoadForm.active("-agentlib found through LD_LIBRARY_PATH", Map.of("LD_LIBRARY_PATH", lib.getParent().toString()),
                        List.of("-agentlib:JvmProfAgent")),
                // A copy loaded beside the agent would be found first and count nothing.
                LoadForm.active("-agentpath with -Djvmprof.library naming a copy", Map.of(),
                        List.of(agent, "-Djvmprof.library=" + copy)),
                new LoadForm("no agent, a copy named by -Djvmprof.library", Map.of(), List.of("-Djvmprof.library=" + copy),
                        "probeInactive", copy.toString(), List.of()),
                new LoadForm("no agent, no library", Map.of(), List.of(), "probeUnloaded", "-", List.of()));
            for (LoadForm f : forms) {
                Jvm jvm = new Jvm().flags(f.flags());
                f.env().forEach(jvm::env);
                Result r = f.library().equals("-") ? run(jvm, f.probe()) : run(jvm, f.probe(), f.library());
                expectPass(r, f.what());
                check.that(r.stdout().equals(f.stdout()), f.what() + ": stdout " + r.stdout() + ", expected " + f.stdout());
                // Each caller says what it needs: the child prints the status, JvmpiJni nothing.
                check.that(!String.join("\n", r.stderr()).contains("JvmpiJni"), f.what() + ": JvmpiJni printed on stderr");
            }
        } finally {
            Files.deleteIfExists(copy);
            Files.deleteIfExists(copyDir);
        }
    }

    // ---- collectors that this JDK may not offer ----

    private static void collector(GcRule rule, String... flags) throws Exception {
        List<String> all = new ArrayList<>(List.of(flags));
        all.add("-Xmx128m");
        if (!Jvm.accepts(all.toArray(String[]::new))) Check.skip("this JVM does not start with " + all);
        agentRun("gc", all, rule.name());
    }

    // ---- collections for the metadata threshold, against the JVM's log ----

    private static void metadataPauses(String collector) throws Exception {
        Path dir = Files.createTempDirectory("jvmprof-metadata");
        Path log = dir.resolve("gc.log");
        try {
            // A small threshold makes the churn of class loaders start collections for it often.
            agentRun("metadata", List.of(collector, "-XX:MetaspaceSize=6m", GcLog.flag(log)), log.toString());
        } finally {
            try (var files = Files.list(dir)) {
                for (Path f : files.toList()) Files.delete(f);
            }
            Files.delete(dir);
        }
    }

    // ---- debug texts: each step of the child, between its markers, writes exactly these lines ----

    private static final String P = "OrvandaleJvmProfiler> ";
    private static final String TIME = P + "getTimeInMillisNew: time=#";

    /** A step of the child and the lines it writes; '#' in a line stands for an integer. */
    record Step(String name, String... lines) {}

    private static void debugTexts() throws Exception {
        Result r = run(new Jvm().flags("-XX:+UseSerialGC", Jvm.agentFlag()), "debug");
        expectPass(r, "debug");
        List<Step> steps = List.of(
            new Step("start", INIT, DONE),
            new Step("switch threads on", P + "Enabling JVM event type: 52 "),
            new Step("one thread",
                P + "JVM Profiler has been notified of a Thread Start event.", P + "onEventThreadStarted: 1 "),
            new Step("get threads started", P + "getThreadStarted = 1 "),
            new Step("switch monitors on", P + "Enabling JVM event type: 73 ", P + "Enabling JVM event type: 74 "),
            new Step("one wait",
                P + "JVM Profiler has been notified of a Monitor Wait event.",
                P + "onEventMonitorWait: timeout=5 ", P + "onEventMonitorWait: numWaits=1 ", TIME,
                TIME, P + "onEventMonitorWaited: time waited=# ",
                P + "JVM Profiler has been notified of a Monitor Waited event."),
            new Step("get wait time",
                P + "getStatData() for 20 ", P + "getAvgLockWaitTime ",
                P + " count = 1; min = #; max = #; total = #; sumSq = # "),
            new Step("switch monitors off", P + "Disabling event type: 73 ", P + "Disabling event type: 74 "),
            new Step("switch GC on", P + "Enabling JVM event type: 81 ", TIME, P + "Enabling JVM event type: 82 "),
            new Step("one collection",
                P + "JVM Profiler has been notified of a GC start event.", TIME, P + "onEventGCStart: 1, # ",
                P + "JVM Profiler has been notified of a GC finish event.", TIME, P + "onEventGCFinish: # "),
            new Step("get GC",
                P + "getNumGCCalls = 1 ", P + "getStatData() for 13 ", P + "getAvgGCTime ",
                P + " count = 1; min = #; max = #; total = #; sumSq = # "),
            new Step("unknown identifiers", P + "getStatData() for 11 "),
            new Step("unknown category"),
            new Step("switch GC and threads off",
                P + "Disabling event type: 81 ", P + "Disabling event type: 82 ", P + "Disabling event type: 52 "),
            new Step("debug off"));
        List<List<String>> blocks = new ArrayList<>();
        List<String> current = new ArrayList<>();
        List<String> names = new ArrayList<>(List.of("start"));
        for (String line : r.stdout()) {
            if (line.startsWith("@@ ")) {
                blocks.add(current);
                current = new ArrayList<>();
                names.add(line.substring(3));
            } else {
                current.add(line);
            }
        }
        blocks.add(current);
        check.equal(steps.size(), blocks.size(), "number of steps in the child's output " + names);
        for (int i = 0; i < Math.min(steps.size(), blocks.size()); i++) {
            Step step = steps.get(i);
            check.that(step.name().equals(names.get(i)), "step " + i + " is '" + names.get(i) + "', expected '" + step.name() + "'");
            List<String> got = blocks.get(i);
            boolean same = step.lines().length == got.size();
            for (int k = 0; same && k < got.size(); k++) same = matches(step.lines()[k], got.get(k));
            check.that(same, "step '" + step.name() + "': expected " + List.of(step.lines()) + ", got " + got);
        }
    }

    static boolean matches(String want, String got) {
        String[] parts = want.split("#", -1);
        StringBuilder re = new StringBuilder(Pattern.quote(parts[0]));
        for (int i = 1; i < parts.length; i++) re.append("-?\\d+").append(Pattern.quote(parts[i]));
        return got.matches(re.toString());
    }
}
