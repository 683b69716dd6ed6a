package com.tarvik.ov.qrn.server.jvmpi.agent;

import static com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_COUNT;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_DURATION;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_INTERVAL;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.ALLOCATED_BYTES;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.COMPILATION_CPU;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_CPU;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_PAUSE_CPU;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.MONITOR_CONTENDED_CLASSES;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.VM_THREAD_CPU;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.MONITOR_CONTENDED_ENTERS;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.MONITOR_CONTENDED_ENTER_TIME;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.MONITOR_WAITS;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.MONITOR_WAIT_TIME;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.THREADS_ENDED;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.THREADS_STARTED;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import com.tarvik.ov.qrn.server.jvmpi.agent.AgentOptions.Address;
import com.tarvik.ov.qrn.server.jvmpi.agent.AgentOptions.Format;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.EnumSet;
import java.util.Set;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

class AgentOptionsTest {
    static final Set<Statistic> DEFAULT = EnumSet.of(GC_COUNT, GC_INTERVAL, GC_DURATION, THREADS_STARTED,
            THREADS_ENDED, MONITOR_WAITS, MONITOR_WAIT_TIME, MONITOR_CONTENDED_ENTERS, MONITOR_CONTENDED_ENTER_TIME,
            MONITOR_CONTENDED_CLASSES, Statistic.PARKS, Statistic.PARK_TIME, Statistic.PARKED_CLASSES,
            GC_CPU, GC_PAUSE_CPU, COMPILATION_CPU, VM_THREAD_CPU, ALLOCATED_BYTES, Statistic.SAFEPOINTS,
            Statistic.TIME_TO_SAFEPOINT, Statistic.TIME_AT_SAFEPOINT, Statistic.SAFEPOINTS_UNSEEN);

    static Stream<Arguments> good() {
        return Stream.of(
            Arguments.of(null, new AgentOptions(DEFAULT, false, 0, Format.LINE, null, null)),
            Arguments.of("", new AgentOptions(DEFAULT, false, 0, Format.LINE, null, null)),
            Arguments.of(",stats=gc,", new AgentOptions(EnumSet.of(GC_COUNT, GC_INTERVAL, GC_DURATION), false, 0, Format.LINE, null, null)),
            Arguments.of("stats=all,debug", new AgentOptions(EnumSet.allOf(Statistic.class), true, 0, Format.LINE, null, null)),
            Arguments.of("stats=none,debug=off", new AgentOptions(EnumSet.noneOf(Statistic.class), false, 0, Format.LINE, null, null)),
            Arguments.of(" Debug = On , REPORT=500MS", new AgentOptions(DEFAULT, true, 500, Format.LINE, null, null)),
            Arguments.of("report=10", new AgentOptions(DEFAULT, false, 10_000, Format.LINE, null, null)),
            Arguments.of("report=2m,format=Table", new AgentOptions(DEFAULT, false, 120_000, Format.TABLE, null, null)),
            Arguments.of("report=off,debug=ON", new AgentOptions(DEFAULT, true, 0, Format.LINE, null, null)),
            Arguments.of("report=999999999m", new AgentOptions(DEFAULT, false, 999_999_999L * 60_000, Format.LINE, null, null)),
            Arguments.of("prometheus=9400", new AgentOptions(DEFAULT, false, 0, Format.LINE, new Address("127.0.0.1", 9400), null)),
            Arguments.of("prometheus=0", new AgentOptions(DEFAULT, false, 0, Format.LINE, new Address("127.0.0.1", 0), null)),
            Arguments.of("prometheus=0.0.0.0:65535", new AgentOptions(DEFAULT, false, 0, Format.LINE, new Address("0.0.0.0", 65535), null)),
            Arguments.of("prometheus=metrics.example:9400", new AgentOptions(DEFAULT, false, 0, Format.LINE, new Address("metrics.example", 9400), null)),
            Arguments.of("prometheus = [::1]:9400", new AgentOptions(DEFAULT, false, 0, Format.LINE, new Address("::1", 9400), null)),
            Arguments.of("prometheus=[::]:9400", new AgentOptions(DEFAULT, false, 0, Format.LINE, new Address("::", 9400), null)),
            Arguments.of("prometheus=192.0.2.255:1", new AgentOptions(DEFAULT, false, 0, Format.LINE, new Address("192.0.2.255", 1), null)));
    }

    @ParameterizedTest(name = "[{0}]")
    @MethodSource("good")
    void parses(String text, AgentOptions expected) throws Exception {
        assertEquals(expected, AgentOptions.parse(text));
    }

    static final String LIST = "a '+'-separated list of gc, monitor, thread, object, contention, park, jvm, safepoint, all,"
            + " none, identifiers 11 to 35 or statistic names (GcCount, GcInterval, GcDuration, ObjectsAllocated, ObjectsFreed,"
            + " ObjectsMoved, ThreadsStarted, ThreadsEnded, MonitorWaits, MonitorWaitTime, MonitorContendedEnters,"
            + " MonitorContendedEnterTime, MonitorContendedClasses, Parks, ParkTime, ParkedClasses, GcCpuTime,"
            + " GcPauseCpuTime, CompilationCpuTime, VmThreadCpuTime, AllocatedBytes, Safepoints, TimeToSafepoint,"
            + " TimeAtSafepoint, SafepointsUnseen)";
    static final String INTERVAL = "report is a positive whole number with the unit ms, s or m (500ms, 10s, 1m;"
            + " no unit: seconds), or off";
    static final String OPTIONS =
            "stats=LIST, debug[=on|off], report=INTERVAL|off, format=line|table, prometheus=[HOST:]PORT|off, html=FILE|off";
    static final String ADDRESS = AgentOptions.ADDRESS_FORMS;
    static final String PAGE = "html is the file to write the page to, in a folder that exists";

    static Stream<Arguments> bad() {
        return Stream.of(
            Arguments.of("bogus", "unknown option \"bogus\"; the options are " + OPTIONS),
            Arguments.of("report=100ms,debug, bogus=1 ", "unknown option \"bogus=1\"; the options are " + OPTIONS),
            Arguments.of("report=abc", "bad option \"report=abc\": " + INTERVAL),
            Arguments.of("report=0", "bad option \"report=0\": " + INTERVAL),
            Arguments.of("report=0ms", "bad option \"report=0ms\": " + INTERVAL),
            Arguments.of("report=-5s", "bad option \"report=-5s\": " + INTERVAL),
            Arguments.of("report=10x", "bad option \"report=10x\": " + INTERVAL),
            Arguments.of("report=1234567890", "bad option \"report=1234567890\": " + INTERVAL),
            Arguments.of("report", "bad option \"report\": " + INTERVAL),
            Arguments.of("stats=36", "bad option \"stats=36\": \"36\" is not a statistic; use " + LIST),
            Arguments.of("stats=gc+foo", "bad option \"stats=gc+foo\": \"foo\" is not a statistic; use " + LIST),
            Arguments.of("stats=gc++thread", "bad option \"stats=gc++thread\": \"\" is not a statistic; use " + LIST),
            Arguments.of("stats=", "bad option \"stats=\": the list is empty; use " + LIST),
            Arguments.of("stats", "bad option \"stats\": stats takes " + LIST),
            Arguments.of("debug=maybe", "bad option \"debug=maybe\": debug is on or off (debug alone: on)"),
            Arguments.of("debug=true", "bad option \"debug=true\": debug is on or off (debug alone: on)"),
            Arguments.of("debug=1", "bad option \"debug=1\": debug is on or off (debug alone: on)"),
            Arguments.of("format=xml", "bad option \"format=xml\": format is line or table"),
            Arguments.of("format", "bad option \"format\": format is line or table"),
            Arguments.of("prometheus", "bad option \"prometheus\": " + ADDRESS),
            Arguments.of("prometheus=", "bad option \"prometheus=\": " + ADDRESS),
            Arguments.of("prometheus=localhost", "bad option \"prometheus=localhost\": " + ADDRESS),
            Arguments.of("prometheus=localhost:", "bad option \"prometheus=localhost:\": " + ADDRESS),
            Arguments.of("prometheus=65536", "bad option \"prometheus=65536\": " + ADDRESS),
            Arguments.of("prometheus=123456", "bad option \"prometheus=123456\": " + ADDRESS),
            Arguments.of("prometheus=::1:9400", "bad option \"prometheus=::1:9400\": " + ADDRESS),
            Arguments.of("prometheus=[::1]", "bad option \"prometheus=[::1]\": " + ADDRESS),
            Arguments.of("prometheus=:9400", "bad option \"prometheus=:9400\": " + ADDRESS),
            // Shorthands that the resolver would widen to every interface, or read as another address.
            Arguments.of("prometheus=0:9400", "bad option \"prometheus=0:9400\": " + ADDRESS),
            Arguments.of("prometheus=[0]:9400", "bad option \"prometheus=[0]:9400\": " + ADDRESS),
            Arguments.of("prometheus=[::0]:9400", "bad option \"prometheus=[::0]:9400\": " + ADDRESS),
            Arguments.of("prometheus=[0:0:0:0:0:0:0:0]:9400", "bad option \"prometheus=[0:0:0:0:0:0:0:0]:9400\": " + ADDRESS),
            Arguments.of("prometheus=[::ffff:0.0.0.0]:9400", "bad option \"prometheus=[::ffff:0.0.0.0]:9400\": " + ADDRESS),
            Arguments.of("prometheus=0.0:9400", "bad option \"prometheus=0.0:9400\": " + ADDRESS),
            Arguments.of("prometheus=127.1:9400", "bad option \"prometheus=127.1:9400\": " + ADDRESS),
            Arguments.of("prometheus=010.0.0.1:9400", "bad option \"prometheus=010.0.0.1:9400\": " + ADDRESS),
            Arguments.of("prometheus=256.0.0.1:9400", "bad option \"prometheus=256.0.0.1:9400\": " + ADDRESS),
            Arguments.of("prometheus=[localhost]:9400", "bad option \"prometheus=[localhost]:9400\": " + ADDRESS),
            Arguments.of("prometheus=-host:9400", "bad option \"prometheus=-host:9400\": " + ADDRESS),
            Arguments.of("html", "bad option \"html\": " + PAGE),
            Arguments.of("html=", "bad option \"html=\": " + PAGE),
            Arguments.of("html=/no/such/folder/page.html", "bad option \"html=/no/such/folder/page.html\": " + PAGE
                    + "; the folder /no/such/folder does not exist"),
            Arguments.of("html=/", "bad option \"html=/\": html names the folder /, not a file; give the file to write"
                    + " the page to, such as /jvmprof.html"),
            Arguments.of("stats=gc,STATS=thread", "option \"stats\" is given twice; give each of " + OPTIONS + " at most once"));
    }

    @Test
    void aPageIsWrittenEverySecondWhateverTheReport(@TempDir Path dir) throws Exception {
        Path page = dir.resolve("page.html");
        AgentOptions alone = AgentOptions.parse("html=" + page);
        assertEquals(new AgentOptions(DEFAULT, false, 0, Format.LINE, null, page), alone);
        assertEquals(1000, alone.pageMillis());
        assertEquals(1000, AgentOptions.parse("report=10s,html=" + page).pageMillis());
        assertEquals(0, AgentOptions.parse("report=10s").pageMillis());
        // A relative name is taken in the working folder, once, at start-up.
        assertEquals(Paths.get("page.html").toAbsolutePath(), AgentOptions.parse("html=page.html").html());
    }

    // An attach changes what it names and nothing else; off stops one output.
    @Test
    void optionsOverARunningSetChangeOnlyWhatTheyName(@TempDir Path dir) throws Exception {
        Path page = dir.resolve("page.html");
        AgentOptions running = AgentOptions.parse("stats=gc,debug,report=5s,format=table,prometheus=9400,html=" + page);
        assertEquals(running, AgentOptions.parse("", running));
        assertEquals(new AgentOptions(EnumSet.of(THREADS_STARTED, THREADS_ENDED), true, 5000, Format.TABLE,
                new Address("127.0.0.1", 9400), page), AgentOptions.parse("stats=thread", running));
        assertEquals(new AgentOptions(running.statistics(), true, 5000, Format.TABLE, null, page),
                AgentOptions.parse("prometheus=off", running));
        assertEquals(new AgentOptions(running.statistics(), true, 0, Format.TABLE, new Address("127.0.0.1", 9400), null),
                AgentOptions.parse("html=OFF,report=off", running));
        assertEquals(new AgentOptions(Set.of(), false, 5000, Format.TABLE, new Address("127.0.0.1", 9401), page),
                AgentOptions.parse("stats=none,debug=off,prometheus=9401", running));
        // Off at start-up is what no option gives.
        assertEquals(AgentOptions.parse(""), AgentOptions.parse("prometheus=off,html=off,report=off"));
    }

    // %p is the process id wherever it stands in the name, as in -Xlog; a name without it is taken as written.
    @Test
    void percentPInAFileNameIsTheProcessId(@TempDir Path dir) throws Exception {
        String pid = Long.toString(ProcessHandle.current().pid());
        assertEquals(dir.resolve("page-" + pid + ".html"), AgentOptions.parse("html=" + dir + "/page-%p.html").html());
        assertEquals(dir.resolve(pid + "-" + pid), AgentOptions.parse("html=" + dir + "/%p-%p").html());
        assertEquals(dir.resolve("page-%q.html"), AgentOptions.parse("html=" + dir + "/page-%q.html").html());
    }

    @ParameterizedTest(name = "[{0}]")
    @MethodSource("bad")
    void rejectsWithOneSentence(String text, String message) {
        assertEquals(message, assertThrows(AgentOptions.BadOption.class, () -> AgentOptions.parse(text)).getMessage());
    }
}
