package launcher;

import java.io.IOException;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * A fresh JVM of the JDK this launcher runs on. The test command names, as system properties, the
 * agent library ({@code jvmprof.test.agent}), the companion jar ({@code jvmprof.test.companion})
 * and the suite's class path ({@code jvmprof.test.classpath}).
 *
 * <p>Every child gets {@code -Xmx64m} and, from JDK 22 on (where the flag is final), native access
 * for the class path (JDK 24 and later warn at {@code System.load} without it); flags given later
 * override the heap size.
 */
public final class Jvm {
    public static final int FEATURE = Runtime.version().feature();

    private final List<String> flags = new ArrayList<>(List.of("-Xmx64m"));
    private final Map<String, String> env = new LinkedHashMap<>();
    private Path dir;
    private int keep = Integer.MAX_VALUE;

    public Jvm() {
        if (FEATURE >= 22) flags.add("--enable-native-access=ALL-UNNAMED");
    }

    public static Path agentLibrary() {
        return Path.of(property("jvmprof.test.agent")).toAbsolutePath();
    }

    public static Path companionJar() {
        return Path.of(property("jvmprof.test.companion")).toAbsolutePath();
    }

    public static String classPath() {
        return property("jvmprof.test.classpath");
    }

    public static String agentFlag() {
        return "-agentpath:" + agentLibrary();
    }

    public static Path java() {
        return Path.of(System.getProperty("java.home"), "bin", "java");
    }

    private static String property(String name) {
        String value = System.getProperty(name);
        if (value == null) throw new IllegalStateException("the test command sets no -D" + name);
        return value;
    }

    /** Whether this JDK starts with these flags (a collector it may not offer, say). */
    public static boolean accepts(String... flags) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>(List.of(java().toString()));
        cmd.addAll(Arrays.asList(flags));
        cmd.add("-version");
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        p.getInputStream().readAllBytes();
        return p.waitFor() == 0;
    }

    public Jvm flags(String... more) {
        return flags(Arrays.asList(more));
    }

    public Jvm flags(List<String> more) {
        flags.addAll(more);
        return this;
    }

    public Jvm env(String name, String value) {
        env.put(name, value);
        return this;
    }

    public Jvm dir(Path workingDirectory) {
        dir = workingDirectory;
        return this;
    }

    /** Keeps only the last lines of standard output (for children that trace a lot). */
    public Jvm keepLastLines(int lines) {
        keep = lines;
        return this;
    }

    /** Starts {@code mainClass args} from the suite's class path. */
    public ChildProcess start(String mainClass, String... args) throws IOException {
        List<String> tail = new ArrayList<>(List.of("-cp", classPath(), mainClass));
        tail.addAll(Arrays.asList(args));
        return startWith(tail);
    }

    /** Starts whatever follows the flags: {@code -jar app.jar}, {@code -cp path Main args}, ... */
    public ChildProcess startWith(List<String> tail) throws IOException {
        List<String> cmd = new ArrayList<>(List.of(java().toString()));
        cmd.addAll(flags);
        cmd.addAll(tail);
        return ChildProcess.start(cmd, env, dir, keep);
    }

    /** Starts {@code mainClass args} and waits for its end, killing it at the limit. */
    public Result run(Duration limit, String mainClass, String... args) throws IOException, InterruptedException {
        return start(mainClass, args).finish(limit);
    }
}
