package launcher;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * A suite's tests, each declared once, here, by name: the build runs the suite's main with
 * {@code --list <file>} on every JDK and CTest adds one test per name written there (only the
 * tests that JDK runs), which it then runs as {@code <main> <name>}.
 *
 * <pre>{@code
 * new Suite()
 *     .test("threads-match-the-thread-bean", () -> agentRun("threads"))
 *     .test("virtual-thread-waits-counted-threads-not", 21, () -> agentRun("virtualThreads"))
 *     .run(args);
 * }</pre>
 */
public final class Suite {
    /** A test's body; it reports through its own {@link Check}. */
    public interface Body {
        void run() throws Exception;
    }

    private record Entry(int since, Body body) {}

    private final Map<String, Entry> tests = new LinkedHashMap<>();

    public Suite test(String name, Body body) {
        return test(name, 0, body);
    }

    /** A test that runs on JDK {@code since} and later only. */
    public Suite test(String name, int since, Body body) {
        if (!name.matches("[a-z0-9][a-z0-9-]*")) throw new IllegalArgumentException("test name " + name + ": lower case, digits and '-'");
        if (tests.putIfAbsent(name, new Entry(since, body)) != null) throw new IllegalArgumentException("test " + name + " declared twice");
        return this;
    }

    /** {@code --list <file>}: writes the names this JDK runs and exits; {@code <name>}: runs that test. */
    public void run(String[] args) throws Exception {
        if (args.length == 2 && args[0].equals("--list")) {
            List<String> names = tests.entrySet().stream()
                    .filter(e -> e.getValue().since() <= Jvm.FEATURE).map(Map.Entry::getKey).toList();
            Files.write(Path.of(args[1]), names);
            System.exit(0);
        }
        if (args.length != 1) throw new IllegalArgumentException("usage: --list <file> | <test>; got " + Arrays.toString(args));
        Entry e = tests.get(args[0]);
        if (e == null) throw new IllegalArgumentException("no test " + args[0] + "; the tests: " + tests.keySet());
        if (e.since() > Jvm.FEATURE) Check.skip(args[0] + " runs on JDK " + e.since() + " and later");
        System.err.println("JDK " + Runtime.version() + " at " + System.getProperty("java.home"));
        e.body().run();
    }

    /**
     * For a child JVM: calls the static method of {@code owner} that {@code args[0]} names, with the
     * remaining arguments if it takes a {@code String[]}. A child's scenarios are thus its methods,
     * named by the launcher's test, with no second list of them.
     */
    public static void scenario(Class<?> owner, String[] args) throws Throwable {
        String[] rest = Arrays.copyOfRange(args, 1, args.length);
        for (Method m : owner.getDeclaredMethods()) {
            if (!m.getName().equals(args[0]) || !Modifier.isStatic(m.getModifiers())) continue;
            Class<?>[] params = m.getParameterTypes();
            boolean takesArgs = params.length == 1 && params[0] == String[].class;
            if (params.length != 0 && !takesArgs) continue;
            if (params.length == 0 && rest.length != 0) throw new IllegalArgumentException(args[0] + " takes no arguments");
            m.setAccessible(true);
            try {
                if (takesArgs) m.invoke(null, (Object) rest);
                else m.invoke(null);
            } catch (InvocationTargetException wrapped) {
                throw wrapped.getCause();
            }
            return;
        }
        throw new IllegalArgumentException("no scenario " + args[0] + " in " + owner.getName());
    }
}
