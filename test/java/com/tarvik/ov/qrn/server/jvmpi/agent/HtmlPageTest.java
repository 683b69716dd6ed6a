package com.tarvik.ov.qrn.server.jvmpi.agent;

import static com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_COUNT;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.GC_DURATION;
import static com.tarvik.ov.qrn.server.jvmpi.Statistic.MONITOR_WAITS;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The page rendered from hand-made snapshots: what it draws, what it leaves out, what it escapes. */
class HtmlPageTest {
    /** A snapshot at this uptime with these counters and, for each time statistic named, an empty record. */
    static Snapshot at(long uptimeMillis, Map<Statistic, Long> counters, Statistic... timeStats) {
        Map<Statistic, StatData> records = new EnumMap<>(Statistic.class);
        for (Statistic s : timeStats) records.put(s, StatData.EMPTY);
        return new Snapshot(Instant.parse("2024-05-01T10:00:00Z").plusMillis(uptimeMillis), Duration.ofMillis(uptimeMillis),
                counters, records);
    }

    static String series(String page, String name) {
        Matcher m = Pattern.compile("<g class=\"series\" id=\"series-" + name + "\"[^>]*>(.*?)</g>", Pattern.DOTALL).matcher(page);
        return m.find() ? m.group() : null;
    }

    @Test
    void theSubjectIsEscapedAndThePageFetchesNothing() {
        String page = HtmlPage.render("<script>alert('x')</script> & \"q\"", List.of(at(1000, Map.of(GC_COUNT, 1L))), 0);
        assertTrue(page.contains("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &quot;q&quot;"), page);
        assertFalse(page.contains("<script"), "no script at all");
        // No address of any kind: the policy forbids fetching, and nothing would need to.
        assertFalse(page.contains("http:") || page.contains("https:") || page.contains("src=") || page.contains("url("));
        assertTrue(page.contains("content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:\""));
    }

    @Test
    void countersAreDrawnAsRatesBetweenSnapshots() {
        List<Snapshot> history = List.of(
                at(1000, Map.of(GC_COUNT, 0L, MONITOR_WAITS, 0L)),
                at(2000, Map.of(GC_COUNT, 10L, MONITOR_WAITS, 5L)),
                // Reset in between: the 4 counted since then are all the rate can tell.
                at(4000, Map.of(GC_COUNT, 50L, MONITOR_WAITS, 4L)));
        String page = HtmlPage.render("jvm", history, 0);
        assertTrue(series(page, "GcCount").contains("data-points=\"2\""), page);
        assertTrue(page.contains("garbage collections <b>50</b> · 20/s now"), page);
        assertTrue(page.contains("monitor waits <b>4</b> · 2/s now"), page);
        assertTrue(page.contains("<tr id=\"row-GcCount\"><td>GcCount <small>garbage collections</small></td><td>11</td>"
                + "<td>50</td><td>20</td>"), page);
    }

    @Test
    void aStatisticMissingFromASnapshotBreaksItsLine() {
        List<Snapshot> history = new ArrayList<>();
        for (int i = 0; i < 6; i++) {
            history.add(at(1000L * i, i == 3 ? Map.of(MONITOR_WAITS, 10L * i) : Map.of(GC_COUNT, 10L * i, MONITOR_WAITS, 10L * i)));
        }
        String page = HtmlPage.render("jvm", history, 0);
        String gc = series(page, "GcCount");
        // Rates over 0-1 s and 1-2 s, then over 4-5 s: two lines, nothing across the gap.
        assertTrue(gc.contains("data-points=\"3\""), gc);
        assertEquals(2, count(gc, "<path d="), gc);
        assertEquals(1, count(series(page, "MonitorWaits"), "<path d="));
    }

    @Test
    void cpuTimesAreShownInMillisecondsAndTheirRateInMillisecondsPerSecond() {
        List<Snapshot> history = List.of(at(0, Map.of(Statistic.GC_CPU, 0L)), at(10_000, Map.of(Statistic.GC_CPU, 2_500_000_000L)));
        String page = HtmlPage.render("jvm", history, 0);
        assertTrue(page.contains("collection CPU time <b>2\u2009500 ms</b> · 250 ms/s now"), page);
        assertTrue(page.contains("<td>2\u2009500 ms</td><td>250 ms/s</td>"), page);
    }

    @Test
    void theLatestRateLeavesOutAShortLastInterval() {
        // Every 10 s, and once more at exit 0.5 s after the last: 10/s, then 1 event in 0.5 s.
        List<Snapshot> history = List.of(at(0, Map.of(GC_COUNT, 0L)), at(10_000, Map.of(GC_COUNT, 100L)),
                at(10_500, Map.of(GC_COUNT, 101L)));
        assertTrue(HtmlPage.render("jvm", history, 0).contains("garbage collections <b>101</b> · 9.62/s now"));
        List<Snapshot> even = List.of(at(0, Map.of(GC_COUNT, 0L)), at(10_000, Map.of(GC_COUNT, 100L)),
                at(16_000, Map.of(GC_COUNT, 112L)));
        assertTrue(HtmlPage.render("jvm", even, 0).contains("garbage collections <b>112</b> · 2/s now"));
    }

    // The snapshot at exit 0.2 s after the last periodic one: its 100 events would be a step of
    // 500/s, squashing the 10/s of the whole intervals to a fiftieth of the panel.
    @Test
    void theScaleComesFromWholeIntervals() {
        List<Snapshot> history = List.of(at(0, Map.of(GC_COUNT, 0L)), at(10_000, Map.of(GC_COUNT, 100L)),
                at(20_000, Map.of(GC_COUNT, 200L)), at(20_200, Map.of(GC_COUNT, 300L)));
        String page = HtmlPage.render("jvm", history, 0);
        List<Double> ticks = new ArrayList<>();
        Matcher m = Pattern.compile("<text class=\"ytick\" [^>]*>([0-9.]+)</text>").matcher(page.substring(0,
                page.indexOf("</section>")));
        while (m.find()) ticks.add(Double.parseDouble(m.group(1)));
        // 10/s, then 200 events in 10.2 s: 19.6/s, under a scale that ends at 20.
        assertEquals(20.0, ticks.stream().mapToDouble(Double::doubleValue).max().orElse(0), page);
        assertTrue(series(page, "GcCount").contains("data-points=\"2\""), page);
        assertTrue(page.contains("garbage collections <b>300</b> · 19.6/s now"), page);
    }

    // All five marks on one value, at the left edge and at the right one: no two labels share a place.
    @ParameterizedTest(name = "{0} µs")
    @org.junit.jupiter.params.provider.ValueSource(longs = {0, 1, 40, 3_000, 1L << 36})
    void closePercentileLabelsDoNotOverprint(long micros) {
        Distribution d = Distribution.fromSamples(micros, micros, micros);
        String page = HtmlPage.render("jvm", List.of(new Snapshot(Instant.EPOCH, Duration.ofSeconds(1), Map.of(),
                Map.of(GC_DURATION, StatData.EMPTY), Map.of(GC_DURATION, d))), 0);
        Matcher m = Pattern.compile("<text x=\"([0-9.]+)\" y=\"([0-9.]+)\" fill=\"[^\"]+\">([^<]+)</text>").matcher(page);
        List<double[]> boxes = new ArrayList<>();
        while (m.find()) {
            double x = Double.parseDouble(m.group(1));
            double width = m.group(3).length() * 6.4 + 4;
            boxes.add(new double[] {x - width / 2, x + width / 2, Double.parseDouble(m.group(2))});
        }
        assertEquals(5, boxes.size(), page);
        for (int i = 0; i < boxes.size(); i++) {
            assertTrue(boxes.get(i)[0] >= 46 && boxes.get(i)[1] <= 398, "label " + i + " leaves the plot's width");
            for (int j = 0; j < i; j++) {
                boolean sameRow = boxes.get(i)[2] == boxes.get(j)[2];
                boolean apart = boxes.get(i)[0] >= boxes.get(j)[1] || boxes.get(j)[0] >= boxes.get(i)[1];
                assertTrue(!sameRow || apart, "labels " + j + " and " + i + " overprint: " + page);
            }
        }
    }

    // The object counters have no event behind them: switched on, they get a row that says so, never a panel of zeros.
    @Test
    void statisticsWithoutAnEventSourceGetNoPanel() {
        Map<Statistic, Long> on = new EnumMap<>(Statistic.class);
        for (Statistic s : Statistic.values()) if (s.kind() == Statistic.Kind.COUNTER) on.put(s, 0L);
        on.put(GC_COUNT, 5L);
        String page = HtmlPage.render("jvm", List.of(at(0, on), at(1000, on)), 0);
        assertFalse(page.contains("id=\"panel-object\""), page);
        for (Statistic s : com.tarvik.ov.qrn.server.jvmpi.Category.OBJECT.statistics()) {
            assertEquals(null, series(page, Names.of(s)), Names.of(s));
            assertTrue(page.contains("<tr id=\"row-" + Names.of(s) + "\" class=\"unfed\">"), Names.of(s));
        }
        assertTrue(page.contains("id=\"panel-gc\"") && page.contains("id=\"panel-thread\""), page);
    }

    @Test
    void oneSnapshotCannotGiveARate() {
        String page = HtmlPage.render("jvm", List.of(at(500, Map.of(GC_COUNT, 7L))), 3);
        assertTrue(series(page, "GcCount").contains("data-points=\"0\""));
        assertTrue(page.contains("a rate needs two snapshots"));
        assertTrue(page.contains("<meta http-equiv=\"refresh\" content=\"3\">"), "a live page reloads itself");
        assertFalse(HtmlPage.render("jvm", List.of(at(500, Map.of(GC_COUNT, 7L))), 0).contains("http-equiv=\"refresh\""),
                "the page written at exit does not");
    }

    @Test
    void aTimeStatisticWithoutSamplesHasAnEmptySeries() {
        String page = HtmlPage.render("jvm", List.of(at(500, Map.of(), GC_DURATION)), 0);
        assertTrue(series(page, "GcDuration").contains("data-samples=\"0\""), page);
        assertTrue(page.contains("no samples yet"));
        assertFalse(page.contains("class=\"mark\""), "no percentile is marked without samples");
        assertTrue(page.contains("<tr id=\"row-GcDuration\"><td>GcDuration <small>collection duration</small></td><td>13</td>"
                + "<td>0</td><td></td><td>–</td><td>–</td><td>–</td><td>–</td><td>–</td></tr>"), page);
    }

    @Test
    void aStatisticThatIsOffHasNoSeriesAndARowThatSaysSo() {
        String page = HtmlPage.render("jvm", List.of(at(0, Map.of(GC_COUNT, 0L)), at(1000, Map.of(GC_COUNT, 3L))), 0);
        for (Statistic s : Statistic.values()) {
            if (s == GC_COUNT) continue;
            assertEquals(null, series(page, Names.of(s)), Names.of(s));
            assertTrue(page.contains("<tr id=\"row-" + Names.of(s) + "\" class=\"off\">"), Names.of(s));
        }
        // Only the garbage collection panel: no empty panel for a category that is off.
        assertEquals(1, count(page, "<section class=\"panel\""));
        assertFalse(page.contains("<h2>Distributions</h2>"));
    }

    @Test
    void noSnapshotYetIsAPageAllTheSame() {
        String page = HtmlPage.render("jvm", List.of(), 1);
        assertTrue(page.contains("no snapshot yet") && page.endsWith("</html>\n"), page);
    }

    static Stream<Arguments> samples() {
        long[] many = new long[5000];
        for (int i = 0; i < many.length; i++) many[i] = (long) Math.pow(1.004, i);
        return Stream.of(
                Arguments.of("zeros", new long[] {0, 0, 0}),
                Arguments.of("one bucket per value", new long[] {1, 2, 3, 15}),
                Arguments.of("a wide bucket", new long[] {1000, 1000, 1001}),
                Arguments.of("the overflow bucket", new long[] {Distribution.OVERFLOW_FROM, Long.MAX_VALUE / 2}),
                Arguments.of("1 µs to 400 s", many));
    }

    /** The display bins share out every sample, each within the range its bucket covers. */
    @ParameterizedTest(name = "{0}")
    @MethodSource("samples")
    void binsKeepEverySampleWhereItsBucketIs(String name, long[] samples) {
        Distribution d = Distribution.fromSamples(samples);
        double[] bins = HtmlPage.bins(d);
        assertEquals(samples.length, Arrays.stream(bins).sum(), 1e-6);
        long smallest = Arrays.stream(samples).min().getAsLong();
        long largest = Arrays.stream(samples).max().getAsLong();
        double from = smallest == 0 ? 0.1 : Distribution.lowerEdge(Distribution.bucketOf(smallest));
        double to = smallest == 0 && largest == 0 ? 1
                : Math.max(largest + 1.0, Distribution.upperEdge(Math.min(Distribution.bucketOf(largest), Distribution.OVERFLOW - 1)));
        for (int bin = 0; bin < bins.length; bin++) {
            if (bins[bin] == 0) continue;
            double lower = Math.pow(10, bin / 10.0 - 1);
            double upper = Math.pow(10, (bin + 1) / 10.0 - 1);
            assertTrue(upper > from * (1 - 1e-9) && lower < to * (1 + 1e-9),
                    "bin " + bin + " [" + lower + ", " + upper + ") lies outside [" + from + ", " + to + ")");
        }
    }

    @Test
    void thePausesByKindHaveATableOfTheirOwnInTheJvmsWords() {
        PauseKind odd = new PauseKind("G1 <Young>", "end of minor GC", "G1 Evacuation Pause");
        Snapshot snapshot = new Snapshot(Instant.EPOCH, Duration.ofSeconds(2), Map.of(), Map.of(GC_DURATION, StatData.EMPTY),
                Map.of(GC_DURATION, Distribution.fromSamples(100, 5000)),
                Map.of(odd, Distribution.fromSamples(5000), PauseKind.UNNAMED, Distribution.fromSamples(100)));
        String page = HtmlPage.render("jvm", List.of(snapshot), 0);
        assertTrue(page.contains("<tr><td>G1 &lt;Young&gt;</td><td>end of minor GC</td><td>G1 Evacuation Pause</td><td>1</td>"), page);
        assertTrue(page.contains("<tr><td>unknown</td><td>none</td><td>none</td><td>1</td><td>100</td>"), page);
        String without = HtmlPage.render("jvm", List.of(new Snapshot(Instant.EPOCH, Duration.ofSeconds(2), Map.of(), Map.of())), 0);
        assertFalse(without.contains("id=\"pauses\""), "no pauses, no table");
    }

    @Test
    void aDistributionIsDrawnWithItsPercentilesMarkedInTheirUnits() {
        long[] samples = new long[1000];
        for (int i = 0; i < samples.length; i++) samples[i] = 10L * (i + 1);
        Distribution d = Distribution.fromSamples(samples);
        Snapshot snapshot = new Snapshot(Instant.EPOCH, Duration.ofSeconds(2), Map.of(), Map.of(GC_DURATION, StatData.EMPTY),
                Map.of(GC_DURATION, d));
        String page = HtmlPage.render("jvm", List.of(snapshot), 0);
        String series = series(page, "GcDuration");
        assertTrue(series.contains("data-samples=\"1000\""), series);
        assertTrue(count(series, "<rect") > 10, "bars from 10 µs to 10 ms");
        assertEquals(5, count(page, "<g class=\"mark\""), "p50, p90, p99, p99.9 and max");
        // p50 falls in the bucket [4864, 5120): the top of it. The largest sample is exact.
        assertEquals(5119, d.p50());
        assertTrue(page.contains("p50 <b>5.12 ms</b>") && page.contains("max <b>10 ms</b>"), page);
        assertTrue(page.contains("<td>1\u2009000</td><td></td><td>5\u2009119</td>"), "the table in µs");
        assertEquals("412 µs", HtmlPage.duration(412));
        assertEquals("2.4 s", HtmlPage.duration(2_400_000));
        assertEquals("0 µs", HtmlPage.duration(0));
    }

    @Test
    void contendedClassesAreATableOfTheirOwnWithNamesEscaped() {
        ContendedClasses t = new ContendedClasses(List.of(new ContendedClasses.Entry("a.<Lock>", 4, 1000, 700)),
                new ContendedClasses.Entry(ContendedClasses.OTHERS, 0, 0, 0));
        Snapshot snapshot = new Snapshot(Instant.EPOCH, Duration.ofSeconds(2), Map.of(), Map.of(), Map.of(), t);
        String page = HtmlPage.render("jvm", List.of(snapshot), 0);
        assertTrue(page.contains("<h2 id=\"contended-classes\">"), page);
        assertTrue(page.contains("<tr><td>a.&lt;Lock&gt;</td><td>4</td><td>1\u2009000</td><td>250</td><td>700</td></tr>"), page);
        assertTrue(page.contains("<tr><td>(other classes)</td><td>0</td><td>0</td><td>–</td><td>–</td></tr>"), page);
        // Its row in the table of every statistic: the enters over every class.
        assertTrue(page.contains("<td>MonitorContendedClasses"), page);
        // Without the table, no section.
        assertTrue(!HtmlPage.render("jvm", List.of(new Snapshot(Instant.EPOCH, Duration.ofSeconds(2), Map.of(), Map.of())), 0)
                .contains("contended-classes\">"));
    }

    @Test
    void writingReplacesThePageWhole(@TempDir Path dir) throws Exception {
        Path page = dir.resolve("page.html");
        HtmlPage.write(page, "old");
        HtmlPage.write(page, "new");
        assertEquals("new", Files.readString(page));
        try (Stream<Path> files = Files.list(dir)) {
            assertEquals(List.of(page), files.toList(), "no temporary file is left");
        }
        // Readable as any file written here is, not only by its owner as a temporary file would be.
        Path plain = Files.writeString(dir.resolve("plain"), "");
        assertEquals(Files.getPosixFilePermissions(plain), Files.getPosixFilePermissions(page));
    }

    @Test
    void withEveryStatisticOffThePageKeepsWhatItLastDrew(@TempDir Path dir) throws Exception {
        Path file = dir.resolve("page.html");
        HtmlPage page = new HtmlPage(file, 1000);
        page.render(at(1000, Map.of(GC_COUNT, 4L)), false);
        String drawn = Files.readString(file);
        page.render(at(2000, Map.of()), false);
        page.render(at(3000, Map.of()), true);
        assertEquals(drawn, Files.readString(file));
        page.render(at(4000, Map.of(GC_COUNT, 6L)), false);
        assertTrue(Files.readString(file).contains("2 snapshots"), "the snapshots without statistics are not drawn");
    }

    // A long run's page (a full history, every kind of panel): a rewrite allocates less than the
    // page it writes; drawing it from fresh strings would take some megabytes.
    @Test
    void aRewriteAllocatesLessThanThePageItWrites(@TempDir Path dir) throws Exception {
        Path file = dir.resolve("page.html");
        HtmlPage page = new HtmlPage(file, 1000);
        Map<Statistic, Long> counters = new EnumMap<>(Statistic.class);
        Distribution d = Distribution.fromSamples(3, 40, 500, 6000, 70_000, 800_000);
        PauseKind young = new PauseKind("G1 Young Generation", "end of minor GC", "G1 Evacuation Pause");
        ContendedClasses t = new ContendedClasses(List.of(new ContendedClasses.Entry("a.Lock", 4, 1000, 700)),
                new ContendedClasses.Entry(ContendedClasses.OTHERS, 0, 0, 0));
        List<Snapshot> run = new ArrayList<>();
        for (int i = 0; i < 2 * History.CAPACITY; i++) {
            for (Statistic s : Statistic.values()) if (s.kind() == Statistic.Kind.COUNTER) counters.put(s, (long) i * s.id());
            Map<Statistic, StatData> records = new EnumMap<>(Statistic.class);
            Map<Statistic, Distribution> distributions = new EnumMap<>(Statistic.class);
            for (Statistic s : Statistic.values()) {
                if (s.kind() != Statistic.Kind.TIME) continue;
                records.put(s, StatData.of(new long[] {6, 1, 800, 876, 640_000}));
                distributions.put(s, d);
            }
            run.add(new Snapshot(Instant.EPOCH.plusSeconds(i), Duration.ofSeconds(i), counters, records, distributions,
                    Map.of(young, d), t));
        }
        com.sun.management.ThreadMXBean threads = (com.sun.management.ThreadMXBean) java.lang.management.ManagementFactory.getThreadMXBean();
        for (Snapshot s : run.subList(0, History.CAPACITY + 20)) page.render(s, false);
        long before = threads.getCurrentThreadAllocatedBytes();
        List<Snapshot> measured = run.subList(History.CAPACITY + 20, run.size());
        for (Snapshot s : measured) page.render(s, false);
        long perPage = (threads.getCurrentThreadAllocatedBytes() - before) / measured.size();
        long size = Files.size(file);
        assertTrue(size > 40_000, size + " bytes: a page with every panel");
        assertTrue(perPage < size, perPage + " bytes allocated per rewrite of a page of " + size);
    }

    private static int count(String text, String part) {
        int n = 0;
        for (int i = text.indexOf(part); i >= 0; i = text.indexOf(part, i + 1)) n++;
        return n;
    }
}
