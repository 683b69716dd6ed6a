package com.tarvik.ov.qrn.server.jvmpi;

import static org.junit.jupiter.api.Assertions.assertEquals;

import com.tarvik.ov.qrn.server.jvmpi.AgentLibrary.Binding;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.MethodSource;

/** How JvmpiJni's natives end up bound: by the JVM to its agent, to a library loaded on request, or not at all. */
class AgentLibraryTest {
    static final Path CWD = Path.of("/srv/app");
    static final String LIB = "libJvmProfAgent.so";

    /** What System.load would do with the file: succeed, or throw this. */
    enum Outcome { LOADS, NOT_FOUND, DENIED }

    record Case(String name, boolean agentRuns, String property, Outcome outcome, Binding binding, String loaded,
                String status) {
        @Override
        public String toString() {
            return name;
        }
    }

    static Stream<Case> cases() {
        String none = "profiling agent not loaded: the JVM runs no " + LIB + " agent (start the JVM with -agentpath:<path>/"
                + LIB + ", the agent's full path, or attach one with jvmprof attach PID), and -Djvmprof.library names no library; the native"
                + " methods are unavailable";
        String file = "/srv/app/lib/" + LIB;
        return Stream.of(
            new Case("the JVM's agent provides the methods", true, null, Outcome.LOADS, Binding.AGENT, null,
                    AgentLibrary.ACTIVE),
            // Loading the copy would put a second instance first in the lookup: the agent's would never be reached.
            new Case("the agent wins over a property naming a copy", true, "/tmp/copy/" + LIB, Outcome.LOADS,
                    Binding.AGENT, null, AgentLibrary.ACTIVE + " (-Djvmprof.library=/tmp/copy/" + LIB
                            + " ignored: only the library the JVM runs as its agent shares its state)"),
            new Case("no agent, no property", false, null, Outcome.LOADS, Binding.NONE, null, none),
            new Case("an empty property names nothing", false, "", Outcome.LOADS, Binding.NONE, null, none),
            new Case("no agent, the property names a file", false, "lib/../lib/" + LIB, Outcome.LOADS, Binding.INACTIVE,
                    file, "profiling agent inactive: " + file + " is loaded, but the JVM does not run it as its agent"
                            + " (-agentpath:" + file + "), so setLevel switches nothing and every statistic stays at"
                            + " its initial value"),
            new Case("load fails", false, file, Outcome.NOT_FOUND, Binding.NONE, file,
                    "profiling agent not loaded: System.load(" + file + ") failed: no such file"),
            new Case("native access denied", false, file, Outcome.DENIED, Binding.NONE, file,
                    "profiling agent not loaded: System.load(" + file + ") is refused because native access is"
                            + " denied (Illegal native access from an unnamed module); start the JVM with"
                            + " --enable-native-access=ALL-UNNAMED"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void resolves(Case c) {
        List<Path> loads = new ArrayList<>();
        AgentLibrary library = AgentLibrary.resolve(() -> {
            if (!c.agentRuns()) throw new UnsatisfiedLinkError("'boolean JvmpiJni.isJVMPIEnabled()'");
        }, c.property(), CWD, f -> {
            loads.add(f);
            switch (c.outcome()) {
                case NOT_FOUND -> throw new UnsatisfiedLinkError("no such file");
                case DENIED -> throw new IllegalCallerException("Illegal native access from an unnamed module");
                case LOADS -> { }
            }
        });
        assertEquals(c.status(), library.status());
        assertEquals(c.binding(), library.binding());
        assertEquals(c.binding() == Binding.INACTIVE ? Path.of(c.loaded()) : null, library.file());
        // System.load is tried once, on the file the property names, and never while an agent runs.
        assertEquals(c.loaded() == null ? List.of() : List.of(Path.of(c.loaded())), loads);
    }
}
