package driver;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * How the companion starts where a user's command line is unusual: the agent library found by
 * the dynamic loader, native access denied, the companion given twice.
 *
 * <p>Usage: {@code StartTest ld-library-path|native-access-denied|given-twice <agent library>
 * <companion jar> <class path>}.
 */
public final class StartTest {
    static final String MXBEAN = "; MXBean com.tarvik.ov.qrn.server.jvmpi:type=JvmProfiler; version " + OptionsTest.VERSION;

    public static void main(String[] args) throws Exception {
        Path lib = Path.of(args[1]).toRealPath();
        String jar = args[2];
        String cp = args[3];
        List<String> problems = switch (args[0]) {
            case "ld-library-path" -> ldLibraryPath(lib, jar, cp);
            case "native-access-denied" -> nativeAccessDenied(lib, jar, cp);
            case "given-twice" -> givenTwice(lib, jar, cp);
            default -> throw new IllegalArgumentException(args[0]);
        };
        System.err.println(problems.isEmpty() ? "PASS [" + args[0] + "]"
                : "FAIL [" + args[0] + "]\n  " + String.join("\n  ", problems));
        System.exit(problems.isEmpty() ? 0 : 1);
    }

    // -agentpath with the bare file name, which the JVM hands to dlopen: found through
    // LD_LIBRARY_PATH, while the working directory holds no such file.
    static List<String> ldLibraryPath(Path lib, String jar, String cp) throws Exception {
        Path cwd = Files.createTempDirectory("jvmprof-cwd");
        try {
            List<String> flags = new ArrayList<>(Child.nativeAccess());
            flags.add("-agentpath:" + lib.getFileName());
            flags.add("-javaagent:" + jar + "=stats=thread");
            Child child = new Child(flags, Child.probe(cp, "summary"), cwd,
                    Map.of("LD_LIBRARY_PATH", lib.getParent().toString()));
            List<String> p = ran(child);
            expect(p, child.stderr(), List.of("jvmprof-agent: profiling ThreadsStarted, ThreadsEnded" + MXBEAN));
            expect(p, OptionsTest.line(child.stdout(), "probe: library "), "probe: library " + lib);
            Map<String, Long> api = OptionsTest.api(OptionsTest.line(child.stdout(), "probe: api"));
            if (api == null || api.get("ThreadsStarted") < 8) p.add("the agent did not count the application's threads: " + api);
            return withTranscript(p, child);
        } finally {
            Files.delete(cwd);
        }
    }

    // JDK 24 and later refuse System.load to code without native access: one line with the
    // cause and the flag that mends it, and the application runs on.
    static List<String> nativeAccessDenied(Path lib, String jar, String cp) throws Exception {
        Child child = new Child(List.of("--illegal-native-access=deny", "-agentpath:" + lib, "-javaagent:" + jar),
                Child.probe(cp, "summary"), null, Map.of());
        List<String> p = ran(child);
        List<String> err = child.stderr();
        String expected = "jvmprof-agent: the native agent runs, but its library cannot be loaded into Java, so the"
                + " companion does nothing (profiling agent not loaded: System.load(" + lib + ") is refused because"
                + " native access is denied (";
        String fix = "); start the JVM with --enable-native-access=ALL-UNNAMED)";
        if (err.size() != 1 || !err.get(0).startsWith(expected) || !err.get(0).endsWith(fix)) {
            p.add("expected one line on standard error, \"" + expected + "...\" ending \"" + fix + "\"");
        }
        expect(p, OptionsTest.line(child.stdout(), "probe: mbean "), "probe: mbean absent");
        return withTranscript(p, child);
    }

    // The second companion (here a copy of the jar, with other options) leaves the first one's
    // statistics, debug flag and MXBean as they are.
    static List<String> givenTwice(Path lib, String jar, String cp) throws Exception {
        Path dir = Files.createTempDirectory("jvmprof-jar");
        Path copy = Files.copy(Path.of(jar), dir.resolve("copy.jar"), StandardCopyOption.REPLACE_EXISTING);
        try {
            List<String> flags = new ArrayList<>(Child.nativeAccess());
            flags.addAll(List.of("-agentpath:" + lib, "-javaagent:" + jar + "=stats=gc",
                    "-javaagent:" + copy + "=stats=thread,debug"));
            Child child = new Child(flags, Child.probe(cp, "summary"), null, Map.of());
            List<String> p = ran(child);
            expect(p, child.stderr(), List.of("jvmprof-agent: profiling GcCount, GcInterval, GcDuration" + MXBEAN,
                    "jvmprof-agent: the profiler is already running (profiling GcCount, GcInterval, GcDuration),"
                            + " so this -javaagent changes nothing"));
            expect(p, OptionsTest.line(child.stdout(), "probe: mbean "),
                    "probe: mbean enabled=GcCount,GcInterval,GcDuration debug=false");
            Map<String, Long> api = OptionsTest.api(OptionsTest.line(child.stdout(), "probe: api"));
            if (api == null || api.get("GcCount") < 3 || api.get("ThreadsStarted") != 0) {
                p.add("expected the collections counted and no thread: " + api);
            }
            if (child.stdout().stream().anyMatch(l -> l.startsWith("OrvandaleJvmProfiler> JVM Profiler has been notified"))) {
                p.add("the second companion's debug option took effect");
            }
            return withTranscript(p, child);
        } finally {
            Files.delete(copy);
            Files.delete(dir);
        }
    }

    private static List<String> ran(Child child) throws Exception {
        List<String> p = new ArrayList<>();
        int exit = child.finish(60);
        if (exit != 0) p.add("exit status " + exit);
        if (!child.stdout().contains("stockapp: worked")) p.add("the application did not run to its end");
        return p;
    }

    private static void expect(List<String> p, Object actual, Object expected) {
        if (!expected.equals(actual)) p.add("expected " + expected + ", got " + actual);
    }

    private static List<String> withTranscript(List<String> p, Child child) {
        if (!p.isEmpty()) p.add(child.transcript());
        return p;
    }
}
