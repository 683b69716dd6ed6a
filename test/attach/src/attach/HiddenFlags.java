package attach;

import static attach.AttachTest.INIT;
import static attach.AttachTest.LIMIT;
import static attach.AttachTest.P;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import launcher.Check;
import launcher.ChildProcess;
import launcher.Jvm;
import launcher.Result;

/**
 * A JVM started with attaching turned off, in each of the ways the launcher and the JVM read
 * options: each way is first shown to set the flag (-XX:+PrintFlagsFinal), then a JVM started
 * so is refused at once, with no signal sent and nothing loaded: from the JVM's performance data,
 * and again with -XX:-UsePerfData, from what the JVM was given. And the files the tool reads
 * replaced under it, and a JDK upgraded on disk under a running JVM.
 */
final class HiddenFlags {
    private HiddenFlags() {}

    /** One way: the JVM's flags before its main class, its environment, and the files (name, text) it names. */
    record Way(String name, List<String> flags, Map<String, String> env, Map<String, String> files) {
        static Way flags(String name, String... flags) {
            return new Way(name, List.of(flags), Map.of(), Map.of());
        }

        static Way env(String name, String variable, String value) {
            return new Way(name, List.of(), Map.of(variable, value), Map.of());
        }

        static Way file(String name, String text, String... flags) {
            return new Way(name, List.of(flags), Map.of(), Map.of("f", text));
        }
    }

    static final String ON = "-XX:+DisableAttachMechanism";

    /** The ways; FILE in a flag or value is the way's own file. */
    static List<Way> ways() {
        return List.of(
            Way.flags("the command line", ON),
            Way.env("JAVA_TOOL_OPTIONS", "JAVA_TOOL_OPTIONS", ON),
            Way.env("JDK_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", ON),
            Way.env("_JAVA_OPTIONS", "_JAVA_OPTIONS", ON),
            Way.env("JAVA_TOOL_OPTIONS, the flag quoted", "JAVA_TOOL_OPTIONS", "\"" + ON + "\""),
            Way.env("JDK_JAVA_OPTIONS, a quote inside the flag", "JDK_JAVA_OPTIONS", "'-XX:+DisableAttach'Mechanism"),
            Way.env("_JAVA_OPTIONS after a quoted value, the flag quoted", "_JAVA_OPTIONS", "\"-Dx=a b\" '" + ON + "'"),
            Way.env("JAVA_TOOL_OPTIONS apart by a tab", "JAVA_TOOL_OPTIONS", "-Dx=1\t" + ON),
            new Way("_JAVA_OPTIONS over the command line's -XX:-", List.of("-XX:-DisableAttachMechanism"),
                    Map.of("_JAVA_OPTIONS", ON), Map.of()),
            Way.file("an argument file", ON + "\n", "@FILE"),
            Way.file("an argument file, # inside a word", "-Dx=a#b\n" + ON + "\n", "@FILE"),
            Way.file("an argument file, a quoted value continued by \\ and a newline", "\"-Dx=a \\\n  b\" " + ON + "\n", "@FILE"),
            Way.file("an argument file, an unterminated quote on the line before", "\"-Dx=open\n" + ON + "\n", "@FILE"),
            Way.file("an argument file, CR-only line ends after a comment", "# a comment\r" + ON + "\r", "@FILE"),
            new Way("an argument file named in JDK_JAVA_OPTIONS", List.of(), Map.of("JDK_JAVA_OPTIONS", "@FILE"), Map.of("f", ON + "\n")),
            Way.file("a VM options file", ON + "\n", "-XX:VMOptionsFile=FILE"),
            Way.file("a VM options file, \\\" inside quotes", "\"-Dx=a\\\" " + ON + " \"-Dy=b\"\n", "-XX:VMOptionsFile=FILE"),
            new Way("a VM options file named in JDK_JAVA_OPTIONS", List.of(), Map.of("JDK_JAVA_OPTIONS", "-XX:VMOptionsFile=FILE"),
                    Map.of("f", ON + "\n")),
            new Way("a VM options file named in JAVA_TOOL_OPTIONS", List.of(), Map.of("JAVA_TOOL_OPTIONS", "-XX:VMOptionsFile=FILE"),
                    Map.of("f", ON + "\n")),
            Way.file("a flags file", "+DisableAttachMechanism\n", "-XX:Flags=FILE"),
            new Way("a flags file named in JAVA_TOOL_OPTIONS", List.of(), Map.of("JAVA_TOOL_OPTIONS", "-XX:Flags=FILE"),
                    Map.of("f", "+DisableAttachMechanism\n")));
    }

    private static final Pattern SET = Pattern.compile("\\s*bool DisableAttachMechanism\\s+= true\\s.*");

    /** The table with the JVM's performance data, then without it, where the tool reads what the JVM was given. */
    static void run(Check check) throws Exception {
        run(check, false);
        run(check, true);
    }

    private static void run(Check check, boolean noPerfData) throws Exception {
        String disabled = "cannot attach to process PID: the JVM was started with -XX:+DisableAttachMechanism, which turns"
                + " attaching off; start it with -agentpath:<path>/libJvmProfAgent.so -javaagent:<path>/jvmprof-agent.jar instead";
        Path dir = Files.createTempDirectory(Path.of("/tmp"), "jvmprof-hidden");
        try {
            List<Way> ways = ways();
            List<List<String>> flags = new ArrayList<>();
            List<Map<String, String>> envs = new ArrayList<>();
            for (int i = 0; i < ways.size(); i++) {
                Way w = ways.get(i);
                Path file = dir.resolve("way" + i);
                for (String text : w.files().values()) Files.writeString(file, text);
                List<String> given = new ArrayList<>();
                if (noPerfData) given.add("-XX:-UsePerfData");
                for (String f : w.flags()) given.add(f.replace("FILE", file.toString()));
                flags.add(given);
                Map<String, String> env = new java.util.HashMap<>();
                w.env().forEach((k, v) -> env.put(k, v.replace("FILE", file.toString())));
                envs.add(env);
                // The way sets the flag, as the JVM itself says.
                List<String> cmd = new ArrayList<>(List.of(Jvm.java().toString()));
                cmd.addAll(flags.get(i));
                cmd.addAll(List.of("-XX:+PrintFlagsFinal", "-version"));
                Result printed = ChildProcess.start(cmd, env, Path.of("/tmp"), Integer.MAX_VALUE).finish(LIMIT);
                check.that(printed.stdout().stream().anyMatch(l -> SET.matcher(l).matches()),
                        w.name() + ": -XX:+PrintFlagsFinal does not show the flag set: " + printed.transcript());
            }
            // Every JVM started at once, then each refused in turn.
            List<AttachTest.Target> targets = new ArrayList<>();
            try {
                for (int i = 0; i < ways.size(); i++) targets.add(AttachTest.Target.start(Jvm.java(), flags.get(i), envs.get(i), null));
                for (int i = 0; i < ways.size(); i++) {
                    AttachTest.Target t = targets.get(i);
                    long start = System.nanoTime();
                    Result tool = AttachTest.Tool.run("attach", t.pid(), "stats=gc");
                    long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
                    String name = ways.get(i).name() + (noPerfData ? ", no perf data" : "");
                    AttachTest.expectTool(name, tool, 1, P + disabled.replace("PID", t.pid()),
                            noPerfData ? List.of(AttachTest.noPerfData(t.pid())) : List.of());
                    check.that(ms < 5_000, name + ": refused after " + ms + " ms");
                    Check.report((tool.exit() == 1 ? "ok   " : "FAIL ") + name + ": refused in " + ms + " ms");
                }
            } finally {
                for (int i = 0; i < targets.size(); i++) {
                    Result end = targets.get(i).quit(check);
                    check.that(end.stdout().stream().noneMatch(l -> l.startsWith("Full thread dump")), ways.get(i).name() + ": signalled");
                    check.that(!end.stdout().contains(INIT), ways.get(i).name() + ": the native agent was loaded");
                }
            }
        } finally {
            delete(dir);
        }
    }

    /**
     * Without perf data the tool reads the argument files: one replaced by a FIFO, or by a link
     * to /dev/zero, after the JVM started is refused within its time-out, unread. A JVM whose JDK
     * was upgraded on disk, its libjvm.so deleted, is still a JVM and is attached.
     */
    static void replaced(Check check) throws Exception {
        Path dir = Files.createTempDirectory(Path.of("/tmp"), "jvmprof-replaced");
        try {
            for (String kind : List.of("a FIFO", "a link to /dev/zero")) {
                Path args = Files.writeString(dir.resolve("args"), "-Dx=1\n");
                AttachTest.Target t = AttachTest.Target.start(Jvm.java(), List.of("-XX:-UsePerfData", "@" + args), Map.of(), null);
                Files.delete(args);
                if (kind.equals("a FIFO")) {
                    check.that(new ProcessBuilder("mkfifo", args.toString()).start().waitFor() == 0, "mkfifo failed");
                } else {
                    Files.createSymbolicLink(args, Path.of("/dev/zero"));
                }
                long start = System.nanoTime();
                Result tool = AttachTest.Tool.run("attach", t.pid());
                long ms = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
                AttachTest.expectTool("an argument file replaced by " + kind, tool, 1, P + "cannot attach to process " + t.pid()
                        + ": its options name the file " + args + " (a FIFO, a device or a socket, not a regular file: " + args
                        + "), which this tool cannot read, so it cannot tell whether attaching is turned off; start the JVM with"
                        + " -agentpath:<path>/libJvmProfAgent.so -javaagent:<path>/jvmprof-agent.jar instead, or make the file"
                        + " readable", List.of(AttachTest.noPerfData(t.pid())));
                check.that(ms < 10_000, kind + ": refused after " + ms + " ms");
                Check.report((tool.exit() == 1 ? "ok   " : "FAIL ") + "an argument file replaced by " + kind + ": refused in " + ms + " ms");
                check.that(!t.quit(check).stdout().contains(INIT), kind + ": the native agent was loaded");
                Files.delete(args);
            }
            upgraded(check, dir.resolve("jdk"));
        } finally {
            delete(dir);
        }
    }

    /**
     * A JDK of links to this one, with its own launcher and libjvm.so; the library is deleted
     * once a JVM runs from it, as an upgrade of the package deletes it.
     */
    private static void upgraded(Check check, Path copy) throws Exception {
        Path home = Jvm.java().getParent().getParent().toRealPath();
        Path server = Files.createDirectories(copy.resolve("lib").resolve("server"));
        Files.createDirectories(copy.resolve("bin"));
        try (Stream<Path> top = Files.list(home)) {
            for (Path p : top.toList()) {
                String name = p.getFileName().toString();
                if (!name.equals("bin") && !name.equals("lib")) Files.createSymbolicLink(copy.resolve(name), p);
            }
        }
        try (Stream<Path> bin = Files.list(home.resolve("bin"))) {
            for (Path p : bin.toList()) Files.createSymbolicLink(copy.resolve("bin").resolve(p.getFileName()), p);
        }
        Files.delete(copy.resolve("bin").resolve("java"));
        Files.copy(home.resolve("bin").resolve("java"), copy.resolve("bin").resolve("java"));
        try (Stream<Path> lib = Files.list(home.resolve("lib"))) {
            for (Path p : lib.toList()) {
                if (!p.getFileName().toString().equals("server")) Files.createSymbolicLink(copy.resolve("lib").resolve(p.getFileName()), p);
            }
        }
        try (Stream<Path> lib = Files.list(home.resolve("lib").resolve("server"))) {
            for (Path p : lib.toList()) {
                if (p.getFileName().toString().equals("libjvm.so")) {
                    Files.copy(p, server.resolve("libjvm.so"));
                } else {
                    Files.createSymbolicLink(server.resolve(p.getFileName()), p);
                }
            }
        }
        AttachTest.Target t = AttachTest.Target.start(copy.resolve("bin").resolve("java"), List.of());
        Files.delete(server.resolve("libjvm.so"));
        Result tool = AttachTest.Tool.run("attach", t.pid(), "stats=thread");
        boolean attached = tool.exit() == 0 && tool.stdout().size() == 1
                && tool.stdout().get(0).contains(": native agent " + Jvm.agentLibrary().normalize() + " started; companion started: profiling ThreadsStarted, ThreadsEnded;");
        check.that(attached, "a JVM whose libjvm.so was deleted: " + tool.transcript());
        Check.report((attached ? "ok   " : "FAIL ") + "a JVM whose JDK was upgraded on disk: attached");
        t.quit(check);
    }

    private static void delete(Path dir) throws java.io.IOException {
        try (Stream<Path> files = Files.walk(dir)) {
            for (Path f : files.sorted(Comparator.reverseOrder()).toList()) Files.deleteIfExists(f);
        }
    }
}
