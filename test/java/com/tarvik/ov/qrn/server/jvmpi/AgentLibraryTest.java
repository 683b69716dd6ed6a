package com.tarvik.ov.qrn.server.jvmpi;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/** Which file JvmpiJni loads, from the JVM's arguments and the process's mappings. */
class AgentLibraryTest {
    static final Path CWD = Path.of("/srv/app");
    static final String LIB = "libJvmProfAgent.so";

    static String maps(String... files) {
        StringBuilder b = new StringBuilder("55d0c8a00000-55d0c8a01000 r--p 00000000 08:01 131 /usr/lib/jvm/bin/java\n"
                + "7f2a10000000-7f2a10021000 rw-p 00000000 00:00 0 \n"
                + "7f2a11e00000-7f2a11e28000 r--p 00000000 08:01 262 /usr/lib/x86_64-linux-gnu/libc.so.6\n");
        for (String f : files) {
            b.append("7f2a12000000-7f2a12004000 r--p 00000000 08:01 4711                       ").append(f).append('\n');
            b.append("7f2a12004000-7f2a12010000 r-xp 00004000 08:01 4711                       ").append(f).append('\n');
        }
        b.append("7ffc9a1e0000-7ffc9a201000 rw-p 00000000 00:00 0                          [stack]\n");
        return b.toString();
    }

    /** What System.load would do with the file: succeed, or throw this. */
    enum Outcome { LOADS, NOT_FOUND, DENIED }

    record Case(String name, List<String> args, String maps, String property, Outcome outcome,
                String agent, String loaded, String status) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Case> cases() {
        String built = "/home/u/build/src/" + LIB;
        String active = "profiling agent active: ";
        String none = "profiling agent not loaded: the JVM was not started with -agentpath:<path>/" + LIB
                + " or -agentlib:JvmProfAgent, and -Djvmprof.library names no library; the native methods are unavailable";
        return Stream.of(
            new Case("absolute -agentpath", List.of("-Xmx64m", "-agentpath:" + built), maps(built), null,
                    Outcome.LOADS, built, built, active + built),
            new Case("options after the path are the agent's", List.of("-agentpath:" + built + "=debug=1,x=/y/" + LIB),
                    maps(built), null, Outcome.LOADS, built, built, active + built),
            new Case("bare name found through LD_LIBRARY_PATH: the mapped file, not the working directory",
                    List.of("-agentpath:" + LIB), maps("/opt/prof/lib/" + LIB), null, Outcome.LOADS,
                    "/opt/prof/lib/" + LIB, "/opt/prof/lib/" + LIB, active + "/opt/prof/lib/" + LIB),
            new Case("relative -agentpath, mapped under its real path", List.of("-agentpath:../lib/" + LIB),
                    maps("/srv/lib/" + LIB), null, Outcome.LOADS, "/srv/lib/" + LIB, "/srv/lib/" + LIB,
                    active + "/srv/lib/" + LIB),
            new Case("relative -agentpath without mappings: resolved against the working directory",
                    List.of("-agentpath:./lib/../lib/" + LIB), "", null, Outcome.LOADS,
                    "/srv/app/lib/" + LIB, "/srv/app/lib/" + LIB, active + "/srv/app/lib/" + LIB),
            new Case("-agentlib: the mapped file", List.of("-agentlib:JvmProfAgent=debug"), maps("/a b/c/" + LIB),
                    null, Outcome.LOADS, "/a b/c/" + LIB, "/a b/c/" + LIB, active + "/a b/c/" + LIB),
            new Case("-agentlib without mappings", List.of("-agentlib:JvmProfAgent"), "", null, Outcome.LOADS,
                    null, null, "profiling agent not loaded: the JVM was started with -agentlib:JvmProfAgent, but the"
                            + " process has no " + LIB + " mapped; the native methods are unavailable"),
            new Case("other agents are not taken for it",
                    List.of("-agentlib:jdwp=transport=dt_socket", "-agentpath:/x/libyourkit.so", "-agentpath:/x/my" + LIB),
                    maps("/x/libyourkit.so"), null, Outcome.LOADS, null, null, none),
            new Case("no agent, no property", List.of(), maps(), null, Outcome.LOADS, null, null, none),
            new Case("no agent, the property names a file", List.of(), maps(), "lib/" + LIB, Outcome.LOADS, null,
                    "/srv/app/lib/" + LIB, "profiling agent inactive: /srv/app/lib/" + LIB + " is loaded, but the JVM"
                            + " was not started with it as its agent (-agentpath:/srv/app/lib/" + LIB + "), so"
                            + " setLevel switches nothing and every statistic stays at its initial value"),
            new Case("the agent wins over a property naming a copy", List.of("-agentpath:" + built), maps(built),
                    "/tmp/copy/" + LIB, Outcome.LOADS, built, built, active + built + " (-Djvmprof.library=/tmp/copy/"
                            + LIB + " ignored: only the library the JVM started as its agent shares its state)"),
            new Case("an empty property names nothing", List.of(), maps(), "", Outcome.LOADS, null, null, none),
            new Case("load fails", List.of("-agentpath:" + built), maps(built), null, Outcome.NOT_FOUND, built, null,
                    "profiling agent not loaded: System.load(" + built + ") failed: no such file"),
            new Case("native access denied", List.of("-agentpath:" + built), maps(built), null, Outcome.DENIED, built,
                    null, "profiling agent not loaded: System.load(" + built + ") is refused because native access is"
                            + " denied (Illegal native access from an unnamed module); start the JVM with"
                            + " --enable-native-access=ALL-UNNAMED"),
            new Case("the agent's file was replaced on disk: a load would be a second instance",
                    List.of("-agentpath:" + built), maps(built + " (deleted)"), null, Outcome.LOADS, built, null,
                    "profiling agent not loaded: " + built + " was deleted or replaced after the JVM started it as its"
                            + " agent; the native methods are unavailable"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void resolves(Case c) {
        List<Path> loads = new ArrayList<>();
        AgentLibrary library = AgentLibrary.resolve(c.args(), c.maps(), CWD, c.property(), file -> {
            loads.add(file);
            switch (c.outcome()) {
                case NOT_FOUND -> throw new UnsatisfiedLinkError("no such file");
                case DENIED -> throw new IllegalCallerException("Illegal native access from an unnamed module");
                case LOADS -> { }
            }
        });
        assertEquals(c.status(), library.status());
        assertEquals(path(c.agent()), library.agent(), "agent");
        assertEquals(path(c.loaded()), library.loaded(), "loaded");
        assertEquals(c.loaded() != null && c.loaded().equals(c.agent()), library.isAgentActive(), "active");
        // System.load is tried once, on the file chosen, or not at all when there is none.
        Path tried = c.loaded() != null ? path(c.loaded()) : c.outcome() != Outcome.LOADS ? path(c.agent()) : null;
        assertEquals(tried == null ? List.of() : List.of(tried), loads);
        assertTrue(library.isLoaded() == (c.loaded() != null));
    }

    private static Path path(String p) {
        return p == null ? null : Path.of(p);
    }
}
