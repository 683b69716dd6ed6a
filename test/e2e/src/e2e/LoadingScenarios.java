package e2e;

import static e2e.Child.*;

import com.tarvik.ov.qrn.server.jvmpi.JvmProfiler;
import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.nio.file.Path;
import launcher.Check;

/** The agent's library as the JVM and Java find it: active under the agent, inactive beside it,
 * absent; and the metadata churn that loads and unloads classes under the agent. */
final class LoadingScenarios {
    private LoadingScenarios() {}

    private static void probeActive() throws Exception {
        check.that(JvmpiJni.isLoaded(), "library loaded: " + JvmpiJni.status());
        check.that(JvmpiJni.isAgentActive(), "agent active: " + JvmpiJni.status());
        check.that(JvmpiJni.libraryPath() == null, "a file loaded beside the agent: " + JvmpiJni.libraryPath());
        check.that(JvmpiJni.isJVMPIEnabled(), "isJVMPIEnabled");
        level(JvmpiJni.CATEGORY_THREAD, 17, 18);
        startJoin(3);
        // Counting shows that the loaded library shares the agent's state.
        check.equal(3, get(17), "threads started under the agent");
        check.equal(3, get(18), "threads ended under the agent");
        Check.report(JvmpiJni.status());
    }

    private static void probeInactive(String[] args) throws Exception {
        Path expected = Path.of(args[0]);
        check.that(JvmpiJni.isLoaded(), "library loaded on request: " + JvmpiJni.status());
        check.that(!JvmpiJni.isAgentActive(), "agent must not be reported active: " + JvmpiJni.status());
        check.that(JvmpiJni.status().contains("inactive"), "status says inactive: " + JvmpiJni.status());
        check.that(expected.toRealPath().equals(JvmpiJni.libraryPath().toRealPath()), "loaded " + JvmpiJni.libraryPath());
        check.that(JvmpiJni.isJVMPIEnabled(), "isJVMPIEnabled answers true without the agent");
        // The debug flag is on while switching, so that any switching would also show on stdout.
        JvmpiJni.setDebug(1);
        level(0, 11, 12, 13);
        level(1, 19, 20);
        level(2, 17, 18);
        level(3, 14, 15, 16);
        JvmpiJni.setDebug(0);
        System.gc();
        startJoin(2);
        waitOnce(new Object(), 2);
        for (int id : new int[] {11, 14, 15, 16, 17, 18, 19}) check.equal(0, get(id), "counter " + id + " without the agent");
        for (int id : new int[] {12, 13, 20}) {
            check.that(StatData.EMPTY.equals(stat(id)), "time statistic " + id + " without the agent: " + stat(id));
        }
        Check.report(JvmpiJni.status());
    }

    private static void metadata(String[] args) throws Exception {
        new MetadataChurn(check, Path.of(args[0])).run();
    }

    private static void probeUnloaded() {
        check.that(!JvmpiJni.isLoaded(), "nothing loaded");
        check.that(!JvmpiJni.isAgentActive(), "not active");
        check.that(JvmpiJni.status().contains("-agentpath"), "status tells how to start the agent: " + JvmpiJni.status());
        try {
            JvmpiJni.getLong(17);
            check.fail("a native method worked without the library");
        } catch (UnsatisfiedLinkError expected) {
            // the natives are not bound
        }
        try {
            JvmProfiler.counter(Statistic.THREADS_STARTED);
            check.fail("the typed API worked without the library");
        } catch (IllegalStateException e) {
            check.that(e.getMessage().equals(JvmpiJni.status()), "typed API names the reason: " + e.getMessage());
        }
        Check.report(JvmpiJni.status());
    }
}
