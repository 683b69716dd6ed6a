package e2e;

import com.tarvik.ov.qrn.server.jvmpi.JvmpiJni;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import launcher.Check;
import launcher.Suite;

/**
 * The JVM under test. Each scenario (a static method of one of the scenario classes, named by
 * args[0]) measures in-process, reports on stderr (stdout belongs to the agent) and exits non-zero
 * on a failed expectation. The helpers here are what the scenarios share.
 */
public final class Child {
    static Check check;

    /** The monitor that the measured waits use, so that recorded events can be told apart. */
    static final class WaitLock {}

    // The classes whose static methods are the scenarios, one class per thing they exercise.
    private static final List<Class<?>> SCENARIOS = List.of(LoadingScenarios.class, CollectionScenarios.class,
            ThreadScenarios.class, WaitScenarios.class, InputScenarios.class, DebugScenarios.class,
            VirtualThreadScenarios.class);

    public static void main(String[] args) throws Throwable {
        check = new Check(args[0]);
        // The scenario is the method that args[0] names: the launcher's tests name them.
        Suite.scenario(ownerOf(args[0]), args);
        check.exit();
    }

    private static Class<?> ownerOf(String scenario) {
        for (Class<?> c : SCENARIOS) {
            for (Method m : c.getDeclaredMethods()) {
                if (m.getName().equals(scenario) && Modifier.isStatic(m.getModifiers())) return c;
            }
        }
        throw new IllegalArgumentException("no scenario " + scenario);
    }

    static long get(int id) {
        return JvmpiJni.getLong(id);
    }

    static StatData stat(int id) {
        return StatData.of(JvmpiJni.getStatData(id));
    }

    static void level(int category, int... ids) {
        JvmpiJni.setLevel(category, ids, 0);
    }

    static void startJoin(int n) throws InterruptedException {
        Thread[] ts = new Thread[n];
        for (int i = 0; i < n; i++) {
            ts[i] = new Thread(() -> {});
            ts[i].start();
        }
        for (Thread t : ts) t.join();
    }

    static void waitOnce(Object lock, long millis) {
        synchronized (lock) {
            try {
                lock.wait(millis);
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
        }
    }

    /**
     * Runs {@code threads} threads that each wait {@code waits} times for {@code millis} on a
     * monitor of their own. The threads are started first and held at a barrier (which parks,
     * it does not wait on a monitor); {@code onReady} runs before they are let go, and the call
     * returns once all waits are over, before any join, so that nothing else waits in between.
     */
    static List<Thread> waitRounds(int threads, int waits, long millis, Runnable onReady) throws Exception {
        CyclicBarrier go = new CyclicBarrier(threads + 1);
        CountDownLatch done = new CountDownLatch(threads);
        List<Thread> ts = new ArrayList<>();
        for (int i = 0; i < threads; i++) {
            Thread t = new Thread(() -> {
                try {
                    go.await();
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
                WaitLock lock = new WaitLock();
                for (int k = 0; k < waits; k++) waitOnce(lock, millis);
                done.countDown();
            });
            t.start();
            ts.add(t);
        }
        onReady.run();
        go.await();
        done.await();
        return ts;
    }

    static void joinAll(List<Thread> ts) throws InterruptedException {
        for (Thread t : ts) t.join();
    }

    /** How long after its end a pause may still be named, and a little more. */
    static final long PAUSE_SETTLE_MILLIS = 1200;
}
