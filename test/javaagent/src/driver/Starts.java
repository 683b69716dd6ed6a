package driver;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.List;
import java.util.Map;
import launcher.Check;
import launcher.ChildProcess;
import launcher.Jvm;
import launcher.Result;

/**
 * How the companion starts where a user's command line is unusual: the agent library found by
 * the dynamic loader, native access denied, the companion given twice.
 */
final class Starts {
    private Starts() {}

    // -agentpath with the bare file name, which the JVM hands to dlopen: found through
    // LD_LIBRARY_PATH, while the working directory holds no such file.
    static void ldLibraryPath(Check check) throws Exception {
        Path lib = Jvm.agentLibrary().toRealPath();
        Path cwd = Files.createTempDirectory("jvmprof-cwd");
        try {
            Result r = new Jvm().dir(cwd).env("LD_LIBRARY_PATH", lib.getParent().toString())
                    .flags("-agentpath:" + lib.getFileName(), Companion.companion("stats=thread"))
                    .run(Companion.LIMIT, "probe.Probe", "summary");
            Companion.ran(check, "bare -agentpath", r);
            check.that(r.stderr().equals(List.of(Companion.startLine(List.of("ThreadsStarted", "ThreadsEnded"), null))),
                    "the companion starts: " + r.stderr());
            check.that("probe: library AGENT".equals(Companion.line(r.stdout(), "probe: library ")),
                    "the JVM bound JvmpiJni to the agent the loader found: " + Companion.line(r.stdout(), "probe: library "));
            Map<String, Long> api = Companion.api(r.stdout());
            check.that(api != null && api.get("ThreadsStarted") >= 8, "the agent counts the application's threads: " + api);
            if (!check.ok()) System.err.println(r.transcript());
        } finally {
            Files.delete(cwd);
        }
    }

    // JDK 24 and later refuse System.load to code without native access, but the JVM binds the
    // natives to its agent library without one: the companion starts and counts as anywhere. The
    // launcher's JVMs grant native access, so this command is put together here.
    static void nativeAccessDenied(Check check) throws Exception {
        Result r = ChildProcess.start(List.of(Jvm.java().toString(), "-Xmx64m", "--illegal-native-access=deny",
                Jvm.agentFlag(), Companion.companion("stats=thread"), "-cp", Jvm.classPath(), "probe.Probe", "summary"),
                Map.of(), null, Integer.MAX_VALUE).finish(Companion.LIMIT);
        Companion.ran(check, "native access denied", r);
        check.that(r.stderr().equals(List.of(Companion.startLine(List.of("ThreadsStarted", "ThreadsEnded"), null))),
                "the companion starts, and the JVM warns of nothing: " + r.stderr());
        Map<String, Long> api = Companion.api(r.stdout());
        check.that(api != null && api.get("ThreadsStarted") >= 8, "the agent counts the application's threads: " + api);
        if (!check.ok()) System.err.println(r.transcript());
    }

    // The second companion (here a copy of the jar, with other options) leaves the first one's
    // statistics, debug flag and MXBean as they are.
    static void givenTwice(Check check) throws Exception {
        Path dir = Files.createTempDirectory("jvmprof-jar");
        Path copy = Files.copy(Jvm.companionJar(), dir.resolve("copy.jar"), StandardCopyOption.REPLACE_EXISTING);
        try {
            Result r = new Jvm().flags(Jvm.agentFlag(), Companion.companion("stats=gc"),
                    "-javaagent:" + copy + "=stats=thread,debug").run(Companion.LIMIT, "probe.Probe", "summary");
            Companion.ran(check, "two companions", r);
            List<String> gc = List.of("GcCount", "GcInterval", "GcDuration");
            check.that(r.stderr().equals(List.of(Companion.startLine(gc, null),
                    "jvmprof-agent: the profiler is already running (profiling GcCount, GcInterval, GcDuration),"
                            + " so this -javaagent changes nothing")), "the second says it changes nothing: " + r.stderr());
            check.that("probe: mbean enabled=GcCount,GcInterval,GcDuration debug=false"
                    .equals(Companion.line(r.stdout(), "probe: mbean ")), "the MXBean shows the first's statistics");
            Map<String, Long> api = Companion.api(r.stdout());
            check.that(api != null && api.get("GcCount") >= 3 && api.get("ThreadsStarted") == 0,
                    "the collections are counted, the threads not: " + api);
            check.that(r.stdout().stream().noneMatch(l -> l.startsWith("OrvandaleJvmProfiler> JVM Profiler has been notified")),
                    "the second's debug option took no effect");
            if (!check.ok()) System.err.println(r.transcript());
        } finally {
            Files.delete(copy);
            Files.delete(dir);
        }
    }
}
