package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;

/** The attach tool's decisions that need no JVM to attach to. */
class AttachToolTest {

    @ParameterizedTest(name = "{0}")
    @CsvSource({
        "/usr/share/java/jvmprof-agent.jar,       /usr/lib/x86_64-linux-gnu/jvmprof/libJvmProfAgent.so",
        "/opt/jvmprof/share/java/jvmprof-agent.jar, /opt/jvmprof/lib/x86_64-linux-gnu/jvmprof/libJvmProfAgent.so",
        "/home/u/build/java/agent/jvmprof-agent.jar, /home/u/build/src/libJvmProfAgent.so",
        "/x/java/jvmprof-agent.jar,               /src/libJvmProfAgent.so",
        "/jvmprof-agent.jar,                      /src/libJvmProfAgent.so",
    })
    void findsTheLibraryBesideTheJar(String jar, String library) {
        assertEquals(Path.of(library), AttachTool.besideJar(Path.of(jar), "lib/x86_64-linux-gnu/jvmprof"));
    }

    static Stream<Arguments> flags() {
        return Stream.of(
            Arguments.of(List.of(), false),
            Arguments.of(List.of("-XX:+DisableAttachMechanism"), true),
            Arguments.of(List.of("-XX:+DisableAttachMechanism", "-XX:-DisableAttachMechanism"), false),
            Arguments.of(List.of("-XX:-DisableAttachMechanism", "-Xmx1g", "-XX:+DisableAttachMechanism"), true),
            Arguments.of(List.of("-XX:+DisableAttachMechanismX"), false));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("flags")
    void theLastOfABooleanFlagWins(List<String> options, boolean on) {
        assertEquals(on, AttachTool.Target.flag(options, "DisableAttachMechanism"));
    }

    static final String USAGE = "jvmprof-agent: usage: java -jar jvmprof-agent.jar attach [--agent PATH] PID [OPTIONS]"
            + "  (OPTIONS as for -javaagent: stats=LIST, debug[=on|off], report=INTERVAL|off, format=line|table, prometheus=[HOST:]PORT|off, html=FILE|off)";

    static Stream<Arguments> refusals() {
        return Stream.of(
            Arguments.of(new String[0], 2, USAGE),
            Arguments.of(new String[] {"detach", "1"}, 2, USAGE),
            Arguments.of(new String[] {"attach"}, 2, USAGE),
            Arguments.of(new String[] {"attach", "1", "stats=gc", "extra"}, 2, USAGE),
            Arguments.of(new String[] {"attach", "1", "--agent"}, 2, "jvmprof-agent: --agent needs a path; "
                    + USAGE.substring("jvmprof-agent: ".length())),
            Arguments.of(new String[] {"attach", "0"}, 2, "jvmprof-agent: \"0\" is not a process id; "
                    + USAGE.substring("jvmprof-agent: ".length())),
            Arguments.of(new String[] {"attach", "1", "debug=maybe"}, 2, "jvmprof-agent: bad option \"debug=maybe\":"
                    + " debug is on or off (debug alone: on); nothing was attached"),
            Arguments.of(new String[] {"attach", "--agent", "/nonexistent/libJvmProfAgent.so", "1"}, 1,
                    "jvmprof-agent: the native agent /nonexistent/libJvmProfAgent.so does not exist"));
    }

    // Refused before any process is looked at: nothing on standard output, one line on standard error.
    @ParameterizedTest(name = "{1}: {0}")
    @MethodSource("refusals")
    void refusesItsOwnCommandLine(String[] args, int status, String line) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        int got = AttachTool.run(args, new PrintStream(out, true, StandardCharsets.UTF_8),
                new PrintStream(err, true, StandardCharsets.UTF_8));
        assertEquals(status, got);
        assertEquals("", out.toString(StandardCharsets.UTF_8));
        assertEquals(line + System.lineSeparator(), err.toString(StandardCharsets.UTF_8));
    }

    @Test
    void readsTheArgumentFilesAsTheLauncherAndTheJvmDo(@TempDir Path proc) throws Exception {
        Path cwd = Files.createDirectory(proc.resolve("cwd"));
        Files.writeString(cwd.resolve("args"), "# a comment -XX:+Ignored\n-Xss1m \"-Dname=a b\" 'c\\'d'\n-XX:VMOptionsFile=vm\n");
        Files.writeString(cwd.resolve("vm"), "-XX:+DisableAttachMechanism\n");
        Files.writeString(cwd.resolve("app"), "-XX:+DisableAttachMechanism\n");
        assertEquals(List.of("/usr/bin/java", "-Xss1m", "-Dname=a b", "c'd", "-XX:+DisableAttachMechanism", "Main", "@app"),
                AttachTool.Target.withArgumentFiles(proc, List.of("/usr/bin/java", "@args", "Main", "@app")));
        // After the jar, after --disable-@files and as an option's value, @ is the application's or a word.
        for (List<String> kept : List.of(List.of("java", "-jar", "app.jar", "@app"), List.of("java", "--disable-@files", "@app", "Main"),
                List.of("java", "-cp", "@app", "Main"), List.of("java", "Main", "-XX:VMOptionsFile=gone"))) {
            assertEquals(kept, AttachTool.Target.withArgumentFiles(proc, kept));
        }
        for (List<String> unread : List.of(List.of("java", "@gone", "Main"), List.of("java", "-XX:VMOptionsFile=gone", "Main"))) {
            IOException e = assertThrows(IOException.class, () -> AttachTool.Target.withArgumentFiles(proc, unread));
            assertTrue(e.getMessage().startsWith("gone (no such file or folder: "), e.getMessage());
        }
    }

    // This JVM's own record, read as the tool reads a target's: the mapped file, through /proc.
    @Test
    void readsTheJvmsOwnRecordFromItsPerformanceData() throws Exception {
        Path proc = Path.of("/proc/self");
        java.util.Map<String, String> perf = AttachTool.PerfData.of(proc, Files.readString(proc.resolve("maps")));
        org.junit.jupiter.api.Assumptions.assumeTrue(perf != null, "this JVM keeps no performance data");
        assertEquals(System.getProperty("java.vm.version"), perf.get("java.property.java.vm.version"));
        assertEquals('1', perf.get("sun.rt.jvmCapabilities").charAt(0), "attaching is on here");
        assertEquals(String.join(" ", java.lang.management.ManagementFactory.getRuntimeMXBean().getInputArguments()),
                perf.get("java.rt.vmArgs"));
        IOException e = assertThrows(IOException.class, () -> AttachTool.PerfData.strings(java.nio.ByteBuffer.wrap(new byte[64])));
        assertEquals("not performance data", e.getMessage());
    }

    // A file of the target's that its user replaced: refused or cut short, never a hang or the whole of /dev/zero.
    @Test
    void readsOnlyRegularFilesAndThoseBoundedInTime(@TempDir Path dir) throws Exception {
        Path fifo = dir.resolve("fifo");
        assertEquals(0, new ProcessBuilder("mkfifo", fifo.toString()).start().waitFor());
        Path zero = Files.createSymbolicLink(dir.resolve("zero"), Path.of("/dev/zero"));
        Path big = Files.write(dir.resolve("big"), new byte[101]);
        for (Path[] c : new Path[][] {{fifo, null}, {zero, null}, {dir, null}, {big, null}}) {
            long start = System.nanoTime();
            IOException got = assertThrows(IOException.class, () -> AttachTool.readBounded(c[0], 100), c[0].toString());
            assertTrue(System.nanoTime() - start < 1_000_000_000L, c[0] + " took " + (System.nanoTime() - start) / 1_000_000 + " ms");
            String reason = PageFile.reason(got);
            assertTrue(reason.matches("(a FIFO, a device or a socket, not a regular file|a folder, not a file|longer than 100 bytes): .*"), reason);
        }
        assertEquals(100, AttachTool.readBounded(Files.write(dir.resolve("fits"), new byte[100]), 100).length);
    }

    // Asking for help is no mistake: the usage on standard output, status 0, wherever it is asked.
    @ParameterizedTest(name = "{0}")
    @CsvSource({"attach --help", "--help", "attach -h", "attach 1 --help"})
    void helpPrintsTheUsage(String args) {
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        int got = AttachTool.run(args.split(" "), new PrintStream(out, true, StandardCharsets.UTF_8),
                new PrintStream(err, true, StandardCharsets.UTF_8));
        assertEquals(0, got);
        assertEquals(USAGE.substring("jvmprof-agent: ".length()) + System.lineSeparator() + "LIST is " + Names.LIST_HELP
                + System.lineSeparator(), out.toString(StandardCharsets.UTF_8));
        assertEquals("", err.toString(StandardCharsets.UTF_8));
    }
}
