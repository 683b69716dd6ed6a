package browser;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import launcher.Check;
import launcher.ChildProcess;
import launcher.Jvm;
import launcher.Result;
import launcher.Suite;

/**
 * The companion's html= page opened in a real browser: a JVM runs a steady workload with
 * {@code html=FILE} alone (one statistic off, the object counters on) until its live page holds a
 * few snapshots, and is ended just after a rewrite, so that the snapshot at exit covers a sliver
 * of an interval; headless Chromium then loads the page it wrote at exit. The page must load
 * without a console message (its content security policy turns any fetch into one), hold one
 * series with data for each statistic that is on and that an event feeds and none for the others,
 * draw its rates in whole intervals under a scale that they fill, and show no percentile label
 * over another text as the browser lays them out; and it must be a live page that reloads itself
 * while the JVM runs. The page and its screenshot stay in {@code <jvmprof.test.output>/jdk<N>/}.
 *
 * <p>Usage: {@code PageInBrowserTest <test>}, with the properties that {@link Jvm} reads and
 * {@code jvmprof.test.chromium} (empty: no Chromium, the test skips).
 */
public final class PageInBrowserTest {
    static final String STATS = "GcCount+GcDuration+monitor+thread+object";
    static final List<String> ENABLED = List.of("GcCount", "GcDuration", "ThreadsStarted", "ThreadsEnded", "MonitorWaits",
            "MonitorWaitTime");
    static final List<String> OFF = List.of("GcInterval");
    static final List<String> UNFED = List.of("ObjectsAllocated", "ObjectsFreed", "ObjectsMoved");
    static final String REFRESH = "<meta http-equiv=\"refresh\"";
    static final Duration LIMIT = Duration.ofSeconds(90);
    static final Pattern SNAPSHOTS = Pattern.compile(" (\\d+) snapshots? ");

    private static final Check check = new Check("browser");

    public static void main(String[] args) throws Exception {
        new Suite().test("page-loads-clean-with-a-series-per-statistic", PageInBrowserTest::run).run(args);
    }

    private static void run() throws Exception {
        String chromium = System.getProperty("jvmprof.test.chromium", "");
        if (chromium.isEmpty() || !Files.isExecutable(Path.of(chromium))) {
            Check.skip("no Chromium to open the page in (Debian's chromium package; scripts/install-deps.sh installs it)");
        }
        Path out = Path.of(System.getProperty("jvmprof.test.output"), "jdk" + Jvm.FEATURE);
        Files.createDirectories(out);
        Path page = out.resolve("page.html");
        Path screenshot = out.resolve("page.png");
        Files.deleteIfExists(page);
        Files.deleteIfExists(screenshot);

        // The console check must be able to fail: a page that fetches something has to show up in it.
        Path control = out.resolve("control.html");
        Files.writeString(control, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\""
                + " content=\"default-src 'none'\"><title>control</title></head><body><img src=\"http://127.0.0.1:9/x.png\"></body></html>");
        if (console(browse(chromium, out, control, "--dump-dom")).isEmpty()) {
            check.fail("Chromium logged nothing for a page whose fetch its policy blocks: the console check would be blind");
            check.exit();
        }

        ChildProcess jvm = new Jvm().flags(Jvm.agentFlag(), "-javaagent:" + Jvm.companionJar() + "=stats=" + STATS + ",html="
                + out.resolve("page-%p.html")).start("browser.PageWorkload");
        page = out.resolve("page-" + jvm.pid() + ".html");
        // The page is rewritten every second: wait for three snapshots on it, however slowly the JVM starts.
        String live = null;
        for (long end = System.nanoTime() + LIMIT.toNanos(); jvm.isAlive() && System.nanoTime() < end; Thread.sleep(100)) {
            live = Files.exists(page) ? Files.readString(page) : null;
            Matcher m = live == null ? null : SNAPSHOTS.matcher(live);
            if (m != null && m.find() && Integer.parseInt(m.group(1)) >= 3) break;
        }
        check.that(live != null, "no page while the JVM runs");
        check.that(live == null || live.contains(REFRESH), "the page written while the JVM runs does not reload itself");
        // Ended just after a rewrite: the snapshot at exit follows the last periodic one closely.
        if (live != null) {
            long written = Files.getLastModifiedTime(page).toMillis();
            for (long end = System.nanoTime() + 5_000_000_000L; System.nanoTime() < end
                    && Files.getLastModifiedTime(page).toMillis() == written; ) Thread.sleep(5);
        }
        Result run = jvm.finish(LIMIT);
        check.that(run.clean() && run.stdout().contains("workload: done"), "the workload did not run to its end: " + run.problem());
        check.that(run.stdout().stream().noneMatch(l -> l.startsWith("jvmprof-agent: report")), "html= alone printed a report");
        if (!Files.exists(page)) {
            check.fail("no page at exit\n" + run.transcript());
            check.exit();
        }
        check.that(!Files.readString(page).contains(REFRESH), "the page written at exit still reloads itself");
        try (Stream<Path> files = Files.list(out)) {
            files.filter(f -> f.getFileName().toString().endsWith(".tmp")).forEach(f -> check.fail("a temporary file is left: " + f));
        }

        Result shot = browse(chromium, out, page, "--screenshot=" + screenshot, "--window-size=1280,1200");
        check.that(console(shot).isEmpty(), "console messages while loading the page: " + console(shot));
        check.that(shot.clean() && isPng(screenshot), "no screenshot: " + shot.transcript());

        Result dom = browse(chromium, out, page, "--dump-dom");
        check.that(console(dom).isEmpty(), "console messages while loading the page: " + console(dom));
        String text = String.join("\n", dom.stdout());
        checkSeries(text);
        checkScale(text);
        checkLabels(chromium, out, Files.readString(page));

        Check.report("page: " + page);
        Check.report("screenshot: " + screenshot);
        if (!check.ok()) System.err.println(run.transcript());
        check.exit();
    }

    /** One element per enabled statistic with points or samples in it, none for a statistic that is off. */
    private static void checkSeries(String dom) {
        for (String name : ENABLED) {
            Matcher m = Pattern.compile("<g class=\"series\" id=\"series-" + name + "\" data-(?:points|samples)=\"(\\d+)\"")
                    .matcher(dom);
            if (!m.find()) {
                check.fail("the page has no series for " + name);
            } else {
                check.that(Long.parseLong(m.group(1)) > 0, "the series of " + name + " is empty: " + m.group());
            }
        }
        for (String name : OFF) {
            check.that(!dom.contains("id=\"series-" + name + "\""), "a series for " + name + ", which is off");
            check.that(dom.contains("<tr id=\"row-" + name + "\" class=\"off\">"), "the table does not show " + name + " as off");
        }
        for (String name : UNFED) {
            check.that(!dom.contains("id=\"series-" + name + "\""), "a series of zeros for " + name + ", which no event feeds");
            check.that(dom.contains("<tr id=\"row-" + name + "\" class=\"unfed\">"),
                    "the table does not show " + name + " as on without an event source");
        }
        check.that(!dom.contains("id=\"panel-object\""), "a panel for the object counters, which no event feeds");
    }

    private static final Pattern PANEL = Pattern.compile("<section class=\"panel\" id=\"panel-(gc|monitor|thread)\">(.*?)</section>",
            Pattern.DOTALL);
    private static final Pattern GRID = Pattern.compile("<line class=\"grid\" x1=\"[0-9.]+\" y1=\"([0-9.]+)\"");
    private static final Pattern LINE = Pattern.compile("<path d=\"M([0-9.]+) ([0-9.]+)((?:V[0-9.]+H[0-9.]+)+)\"");
    private static final Pattern STEP = Pattern.compile("V([0-9.]+)H([0-9.]+)");

    /**
     * Every rate panel: each step at least half as wide as the one before it (the sliver at exit
     * is part of the last whole interval), and the tallest step filling more than half the scale,
     * which it does whenever the scale is set by the steps drawn.
     */
    private static void checkScale(String dom) {
        int panels = 0;
        for (Matcher p = PANEL.matcher(dom); p.find(); panels++) {
            String name = p.group(1);
            double top = Double.MAX_VALUE;
            double base = 0;
            for (Matcher g = GRID.matcher(p.group(2)); g.find(); ) {
                top = Math.min(top, Double.parseDouble(g.group(1)));
                base = Math.max(base, Double.parseDouble(g.group(1)));
            }
            double highest = base;
            int steps = 0;
            for (Matcher l = LINE.matcher(p.group(2)); l.find(); ) {
                double x = Double.parseDouble(l.group(1));
                double width = -1;
                for (Matcher st = STEP.matcher(l.group(3)); st.find(); steps++) {
                    double next = Double.parseDouble(st.group(2));
                    check.that(width < 0 || next - x >= width / 2 - 0.2, name + ": a step " + (next - x)
                            + " units wide after one of " + width + ": an interval cut short is drawn alone");
                    width = next - x;
                    x = next;
                    highest = Math.min(highest, Double.parseDouble(st.group(1)));
                }
            }
            check.that(steps >= 2, name + ": fewer than two steps drawn");
            check.that(base - highest > 0.5 * (base - top), name + ": the tallest step reaches " + (base - highest)
                    + " of a scale " + (base - top) + " high: the scale is set by something not drawn");
        }
        check.equal(3, panels, "rate panels (collections, monitors, threads)");
    }

    // Measures every text in the browser: a copy of the page with a script (the page itself may run
    // none) writes each overlap of a percentile label with another text into the DOM.
    private static final String MEASURE = """
            <script>
            const found = [];
            let close = 0;
            for (const svg of document.querySelectorAll('svg')) {
              const texts = [...svg.querySelectorAll('text')];
              // Pairs of labels that would overlap if each stood centred on its own line.
              const marks = [...svg.querySelectorAll('.mark')].map(g => ({x: +g.querySelector('line').getAttribute('x1'),
                  w: g.querySelector('text').getBBox().width}));
              marks.forEach((a, i) => marks.slice(0, i).forEach(b => { if (Math.abs(a.x - b.x) < (a.w + b.w) / 2) close++; }));
              for (const m of svg.querySelectorAll('.mark text')) {
                const a = m.getBBox();
                for (const o of texts) {
                  if (o === m) continue;
                  const b = o.getBBox();
                  if (a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height)
                    found.push(svg.closest('section').id + ': ' + m.textContent + ' over ' + o.textContent);
                }
              }
            }
            const pre = document.createElement('pre');
            pre.id = 'overlaps';
            pre.dataset.labels = document.querySelectorAll('.mark text').length;
            pre.dataset.close = close;
            pre.textContent = found.join('; ');
            document.body.appendChild(pre);
            </script>
            """;
    private static final Pattern OVERLAPS = Pattern.compile("<pre id=\"overlaps\" data-labels=\"(\\d+)\" data-close=\"(\\d+)\">(.*?)</pre>",
            Pattern.DOTALL);

    private static void checkLabels(String chromium, Path out, String page) throws Exception {
        Path measured = out.resolve("page-measured.html");
        Files.writeString(measured, page.replaceFirst("<meta http-equiv=\"Content-Security-Policy\"[^>]*>", "")
                .replace("</body>", MEASURE + "</body>"));
        Result r = browse(chromium, out, measured, "--dump-dom");
        Matcher m = OVERLAPS.matcher(String.join("\n", r.stdout()));
        if (!m.find()) {
            check.fail("the measuring script left no result: " + r.transcript());
            return;
        }
        check.equal(5L * 2, Long.parseLong(m.group(1)), "percentile labels of the two distributions");
        // The tail's marks (p99.9 and max at least) lie closer than their labels are wide: the case that overprinted.
        check.that(Integer.parseInt(m.group(2)) >= 1, "no two marks closer than their labels: the check would see nothing");
        check.that(m.group(3).isEmpty(), "labels overprint other texts: " + m.group(3));
    }

    /** One headless Chromium run on a fresh profile, its log on standard error. */
    private static Result browse(String chromium, Path out, Path page, String... action) throws Exception {
        Path profile = Files.createTempDirectory(out, "chromium-profile-");
        List<String> cmd = new ArrayList<>(List.of(chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0"));
        // Chromium refuses to start as root with its sandbox on; nobody else needs it off.
        if (isRoot()) cmd.add("--no-sandbox");
        cmd.addAll(List.of(action));
        cmd.add(page.toUri().toString());
        try {
            return ChildProcess.start(cmd, Map.of(), null, Integer.MAX_VALUE).finish(LIMIT);
        } finally {
            try (Stream<Path> files = Files.walk(profile)) {
                for (Path f : (Iterable<Path>) files.sorted(Comparator.reverseOrder())::iterator) Files.deleteIfExists(f);
            }
        }
    }

    /** What the page wrote to its console, and its policy violations: Chromium logs both as CONSOLE lines. */
    private static List<String> console(Result r) {
        return r.stderr().stream().filter(l -> l.contains(":CONSOLE")).toList();
    }

    private static boolean isRoot() throws IOException {
        return ((Integer) Files.getAttribute(Path.of("/proc/self"), "unix:uid")) == 0;
    }

    private static boolean isPng(Path file) throws IOException {
        if (!Files.exists(file) || Files.size(file) < 1000) return false;
        byte[] head = new byte[4];
        try (InputStream in = Files.newInputStream(file)) {
            return in.read(head) == 4 && head[0] == (byte) 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G';
        }
    }
}
