package com.tarvik.ov.qrn.server.jvmpi.agent;

import static com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_COUNT;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Supplier;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The periodic outputs: a failure costs one render and is said once; each output keeps its own period. */
class PeriodicTest {
    /** A view that throws for its first {@code failures} renders, then renders. */
    static final class Flaky implements Periodic.View {
        final String name;
        final Supplier<Throwable> fault;
        final AtomicInteger failures;
        final AtomicInteger rendered = new AtomicInteger();

        Flaky(String name, int failures, Supplier<Throwable> fault) {
            this.name = name;
            this.failures = new AtomicInteger(failures);
            this.fault = fault;
        }

        @Override
        public void render(Snapshot snapshot, boolean atExit) throws Exception {
            if (failures.getAndDecrement() > 0) {
                Throwable t = fault.get();
                if (t instanceof Exception e) throw e;
                throw (Error) t;
            }
            rendered.incrementAndGet();
        }

        @Override
        public String name() {
            return name;
        }
    }

    static Snapshot at(long millis) {
        return HtmlPageTest.at(millis, Map.of(GC_COUNT, millis / 100));
    }

    static Stream<Arguments> faults() {
        return Stream.of(
                Arguments.of("out of memory", (Supplier<Throwable>) () -> new OutOfMemoryError("Java heap space")),
                Arguments.of("stack overflow", (Supplier<Throwable>) StackOverflowError::new),
                Arguments.of("a missing native method", (Supplier<Throwable>) () -> new UnsatisfiedLinkError("getBuckets")),
                Arguments.of("a runtime exception", (Supplier<Throwable>) () -> new IllegalStateException("bad")),
                Arguments.of("a checked exception", (Supplier<Throwable>) () -> new IOException("disk full")));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("faults")
    void aFailingRenderCostsThatRenderOnlyAndIsSaidOnce(String what, Supplier<Throwable> fault) {
        List<String> said = new ArrayList<>();
        Flaky flaky = new Flaky("page", 2, fault);
        Flaky steady = new Flaky("report", 0, fault);
        Periodic.Ticks ticks = new Periodic.Ticks(() -> at(1000), List.of(flaky, steady), said::add);
        for (int i = 0; i < 4; i++) ticks.tick(false);
        assertEquals(2, flaky.rendered.get(), "the renders after the failures");
        assertEquals(4, steady.rendered.get(), "the other view renders at every tick");
        assertEquals(2, said.size(), said.toString());
        assertTrue(said.get(0).startsWith("page failed: " + fault.get().getClass().getName()), said.get(0));
        assertEquals("page works again", said.get(1));
    }

    @Test
    void aFailingSnapshotSkipsItsTickAndTheNextIsTaken() {
        List<String> said = new ArrayList<>();
        AtomicInteger taken = new AtomicInteger();
        Flaky view = new Flaky("report", 0, null);
        Periodic.Ticks ticks = new Periodic.Ticks(() -> {
            if (taken.getAndIncrement() < 2) throw new OutOfMemoryError("Java heap space");
            return at(1000);
        }, List.of(view), said::add);
        for (int i = 0; i < 3; i++) ticks.tick(false);
        assertEquals(1, view.rendered.get());
        assertEquals(List.of("snapshot failed: java.lang.OutOfMemoryError: Java heap space; tried again every period",
                "snapshots are taken again"), said);
    }

    // The ticks' executor drops a periodic task for good once it throws: the page must be written
    // after an Error in its first render, on the ticks' own thread.
    @Test
    void aPageWhoseFirstRenderRunsOutOfMemoryIsWrittenAtTheNextTick(@TempDir Path dir) throws Exception {
        Path file = dir.resolve("page.html");
        HtmlPage page = new HtmlPage(file, 1000);
        AtomicInteger failures = new AtomicInteger(1);
        Periodic.View failingOnce = new Periodic.View() {
            @Override
            public void render(Snapshot snapshot, boolean atExit) throws Exception {
                if (failures.getAndDecrement() > 0) throw new OutOfMemoryError("injected");
                page.render(snapshot, atExit);
            }

            @Override
            public String name() {
                return page.name();
            }
        };
        AtomicLong uptime = new AtomicLong();
        List<String> said = Collections.synchronizedList(new ArrayList<>());
        try {
            Periodic.start(() -> at(uptime.addAndGet(1000)), List.of(new Periodic.Timed(failingOnce, 20)), said::add);
            long end = System.nanoTime() + 10_000_000_000L;
            while (!(Files.exists(file) && Files.readString(file).contains(" snapshots")) && System.nanoTime() < end) {
                Thread.sleep(20);
            }
        } finally {
            Periodic.stop();
        }
        assertTrue(Files.readString(file).contains(" snapshots"), "the page was written after the failure");
        assertEquals("page " + file + " failed: java.lang.OutOfMemoryError: injected; tried again every period", said.get(0));
        assertEquals("page " + file + " works again", said.get(1));
    }

    @Test
    void eachPeriodTicksOnItsOwnAndOnePeriodSharesItsSnapshot() throws Exception {
        Flaky fast = new Flaky("report", 0, null);
        Flaky alsoFast = new Flaky("second report", 0, null);
        Flaky slow = new Flaky("page", 0, null);
        AtomicInteger snapshots = new AtomicInteger();
        String line;
        try {
            line = Periodic.start(() -> at(snapshots.incrementAndGet() * 10L), List.of(new Periodic.Timed(fast, 20),
                    new Periodic.Timed(slow, 300), new Periodic.Timed(alsoFast, 20)), s -> { });
            long end = System.nanoTime() + 10_000_000_000L;
            while (slow.rendered.get() < 2 && System.nanoTime() < end) Thread.sleep(10);
        } finally {
            Periodic.stop();
        }
        assertEquals("report and second report every 20 ms and page every 300 ms", line);
        assertTrue(slow.rendered.get() >= 2, "the slow view ticked");
        assertTrue(fast.rendered.get() >= 4 * slow.rendered.get(), fast.rendered + " fast renders, " + slow.rendered + " slow");
        int ticked = Math.max(fast.rendered.get(), alsoFast.rendered.get());
        assertTrue(Math.abs(fast.rendered.get() - alsoFast.rendered.get()) <= 1, "one tick renders both of one period");
        assertTrue(snapshots.get() <= ticked + slow.rendered.get() + 2, snapshots + " snapshots for " + ticked + " + " + slow.rendered);
    }
}
