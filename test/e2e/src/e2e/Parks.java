package e2e;

import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import launcher.Check;
import launcher.Jvm;
import launcher.Result;
import launcher.Suite;

/**
 * The park statistics in real JVMs: against Flight Recorder's jdk.ThreadPark at threshold 0 in the
 * same run, with the wrapper bound at start-up; and bound by an attach while parks are under way,
 * after a hot loop of parks was compiled. The measuring happens in {@link ParksChild}.
 *
 * <p>Usage: {@code Parks <test>}, with the system properties that {@link Jvm} reads.
 */
public final class Parks {
    private static final Check check = new Check("parks");

    public static void main(String[] args) throws Exception {
        new Suite()
            .test("parks-match-flight-recorder", () -> child(true, "jfr"))
            .test("pinned-virtual-thread-parks-by-its-blocker", 21, () -> child(true, "pinned"))
            .test("attach-binds-with-parks-in-flight", () -> child(false, "attach", Jvm.agentLibrary().toString()))
            .run(args);
        check.exit();
    }

    private static void child(boolean atStart, String... args) throws Exception {
        // -Xcheck:jni: every JNI call the wrapper makes is checked, and a misuse is a line on stdout.
        List<String> flags = new ArrayList<>(List.of("-Xmx256m", "-Xcheck:jni"));
        if (atStart) flags.add(Jvm.agentFlag());
        else flags.add("-Djdk.attach.allowAttachSelf=true");
        Result r = new Jvm().flags(flags).run(Duration.ofSeconds(120), "e2e.ParksChild", args);
        System.err.print(String.join("\n", r.stderr()).indent(4));
        check.that(r.passed(), "the child " + (r.problem() != null ? r.problem() : "printed no verdict"));
        // After the start-up's two lines, an attach has HotSpot's own warning for the re-registered
        // native method (-Xlog:jni+resolve=off silences it), and nothing else.
        List<String> out = r.stdout();
        boolean asExpected = atStart ? out.equals(List.of(Launcher.INIT, Launcher.DONE))
                : out.size() == 3 && out.subList(0, 2).equals(List.of(Launcher.INIT, Launcher.DONE))
                        && out.get(2).endsWith("[warning][jni,resolve] Re-registering of platform native method: "
                                + "jdk.internal.misc.Unsafe.park(ZJ)V from code in a different classloader");
        check.that(asExpected, "stdout must be the two start-up lines (and after an attach HotSpot's one warning), was " + out);
    }
}
