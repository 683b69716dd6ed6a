package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.SafepointOperation;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharsetEncoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.time.ZoneOffset;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * The html= output: one self-contained page drawn from the history of snapshots. The rates of
 * the counters over time, one panel per category, and the distribution of each time statistic
 * as a histogram on a logarithmic microsecond axis with its percentiles marked; a table of every
 * statistic below. Inline SVG and CSS only, and a content security policy that forbids the page
 * to fetch anything at all.
 *
 * <p>Every drawn series is an element with class {@code series} and the id
 * {@code series-<statistic name>}, carrying the number of points or samples it draws.
 *
 * <p>The page is drawn into one text buffer and encoded into one byte buffer, both kept from
 * page to page, with numbers appended digit by digit: what a rewrite allocates is bounded by the
 * few objects of a snapshot's reading, not by the page's size or the history's length.
 */
final class HtmlPage implements Periodic.View {
    private final Path file;
    private final PageFile out;
    private final long refreshSeconds;
    private final String subject;
    private final History history = new History();
    private final Drawing drawing = new Drawing(History.CAPACITY);
    // A lone surrogate in a class name or the command line becomes '?', not a failed page.
    private final CharsetEncoder encoder = StandardCharsets.UTF_8.newEncoder()
            .onMalformedInput(CodingErrorAction.REPLACE).onUnmappableCharacter(CodingErrorAction.REPLACE);
    private ByteBuffer bytes = ByteBuffer.allocate(64 * 1024);

    /** The page at {@code file}, rewritten every {@code periodMillis}; an open browser reloads it as often. */
    HtmlPage(Path file, long periodMillis) {
        this.file = file;
        this.out = new PageFile(file);
        this.refreshSeconds = Math.max(1, (periodMillis + 999) / 1000);
        this.subject = subject();
    }

    @Override
    public void render(Snapshot snapshot, boolean atExit) throws IOException {
        // With every statistic off there is nothing to draw: the page keeps the last one drawn.
        if (snapshot.statistics().isEmpty()) return;
        history.add(snapshot);
        StringBuilder b = drawing.page(subject, history, atExit ? 0 : refreshSeconds);
        out.write(encode(b));
    }

    @Override
    public String name() {
        return "page " + file;
    }

    /** The file, as the option named it. */
    Path file() {
        return file;
    }

    /** Writes the page before the first snapshot, so that a file that cannot be written is known at once. */
    void open() throws IOException {
        out.open(render(subject, List.of(), refreshSeconds));
    }

    /** Lets the page's folder go, once the page is no longer written. */
    void close() {
        out.close();
    }

    // UTF-8 into the kept buffer, which grows to the largest page and stays.
    private ByteBuffer encode(CharSequence text) {
        CharBuffer in = CharBuffer.wrap(text);
        encoder.reset();
        bytes.clear();
        while (encoder.encode(in, bytes, true).isOverflow()) grow();
        while (encoder.flush(bytes).isOverflow()) grow();
        bytes.flip();
        return bytes;
    }

    private void grow() {
        ByteBuffer larger = ByteBuffer.allocate(bytes.capacity() * 2);
        bytes.flip();
        bytes = larger.put(bytes);
    }

    /** pid@host and the main class: what tells one JVM's page from another's. */
    private static String subject() {
        String name = ManagementFactory.getRuntimeMXBean().getName();
        String command = System.getProperty("sun.java.command", "").trim();
        int space = command.indexOf(' ');
        String main = space < 0 ? command : command.substring(0, space);
        return main.isEmpty() ? name : name + " · " + main;
    }

    /**
     * The page for these snapshots, oldest first. {@code subject} names the JVM. A positive
     * {@code refreshSeconds} makes an open browser reload the page at that period; the last page,
     * written at exit, passes 0.
     */
    static String render(String subject, List<Snapshot> snapshots, long refreshSeconds) {
        History h = new History(Math.max(2, snapshots.size()));
        for (Snapshot s : snapshots) h.add(s);
        return new Drawing(Math.max(2, snapshots.size())).page(subject, h, refreshSeconds).toString();
    }

    /** Writes the page so that a reader sees the old page or the new one, never part of one. */
    static void write(Path file, String page) throws IOException {
        PageFile.replace(file, page);
    }

    // Chart geometry, in SVG user units; the SVG scales to its panel.
    private static final int W = 400;
    private static final int H = 190;
    private static final int LEFT = 46;
    private static final int RIGHT = 20;
    /** The time axis, and the base of every bar and line. */
    private static final int BASE = H - 26;
    private static final int PLOT_W = W - LEFT - RIGHT;
    /** Tops of the plots: a histogram leaves room above for three rows of percentile labels. */
    private static final int RATE_TOP = 22;
    private static final int HISTOGRAM_TOP = 40;

    private static final DateTimeFormatter TAKEN = DateTimeFormatter.ofPattern("yyyy-MM-dd HH:mm:ss 'UTC'", Locale.ROOT)
            .withZone(ZoneOffset.UTC);

    /** Display bins per decade of microseconds: coarser than the native buckets, so bars stay readable. */
    private static final int BINS_PER_DECADE = 10;
    /** The decade the display bins start at: 0.1 µs, so that samples of 0 µs get a bar just left of 1 µs. */
    private static final int FIRST_DECADE = -1;
    private static final int BINS = (20 - FIRST_DECADE) * BINS_PER_DECADE;

    private static final String[] SERIES_COLOURS = {"#2f6bd8", "#0f8f86", "#8a4fd8", "#c2497f"};

    /** The percentiles a histogram marks, with their colours. */
    private record Mark(String label, String colour, double quantile) {}

    private static final List<Mark> MARKS = List.of(
            new Mark("p50", "#2e7d32", 50), new Mark("p90", "#b58900", 90), new Mark("p99", "#e0620d", 99),
            new Mark("p99.9", "#c62828", 99.9), new Mark("max", "#37474f", 100));

    private static final Statistic[] STATISTICS = Statistic.values();
    private static final Category[] CATEGORIES = Category.values();
    private static final Set<Statistic> FED = Names.withEventSource();

    /**
     * One page's drawing: the text buffer and the rates' scratch arrays, kept from page to page.
     * The rate between two neighbouring points that both hold a counter is drawn as a step over its
     * interval; the steps of one run of such points form a segment.
     */
    static final class Drawing {
        private final StringBuilder b = new StringBuilder(64 * 1024);
        private final StringBuilder line = new StringBuilder(8 * 1024);
        private final double[] from;
        private final double[] to;
        private final double[] rate;
        // Where each segment ends (exclusive) in the arrays above.
        private final int[] ends;
        private int points;
        private int segments;
        private final double[] bins = new double[BINS];
        private final Labels labels = new Labels();

        Drawing(int capacity) {
            from = new double[capacity + 2];
            to = new double[capacity + 2];
            rate = new double[capacity + 2];
            ends = new int[capacity + 2];
        }

        StringBuilder page(String subject, History history, long refreshSeconds) {
            b.setLength(0);
            int n = history.size();
            Snapshot last = history.newest();
            b.append("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n")
                    .append("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:\">\n")
                    .append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
            if (refreshSeconds > 0) b.append("<meta http-equiv=\"refresh\" content=\"").append(refreshSeconds).append("\">\n");
            b.append("<link rel=\"icon\" href=\"data:,\">\n<title>JvmProfAgent · ");
            escape(b, subject);
            b.append("</title>\n<style>").append(CSS).append("</style>\n</head>\n<body>\n");

            b.append("<header><h1>JvmProfAgent <span>");
            escape(b, subject);
            b.append("</span></h1><p>");
            if (last == null) {
                b.append("no snapshot yet");
            } else {
                TAKEN.formatTo(last.takenAt(), b);
                b.append(" · uptime ");
                uptime(b, last.uptime().toMillis());
                b.append(" · ").append(n).append(n == 1 ? " snapshot" : " snapshots");
                if (n > 1) {
                    b.append(" from ");
                    uptime(b, history.uptimeMillis(0));
                }
                b.append(" · ");
                if (refreshSeconds > 0) {
                    b.append("live, reloads every ").append(refreshSeconds).append(" s");
                } else {
                    b.append("final, written at exit");
                }
            }
            b.append("</p></header>\n<main>\n");

            if (last != null) {
                Set<Statistic> on = last.statistics();
                rates(history, last, on);
                distributions(last, on);
                table(history, last, on);
                pauses(last);
                safepoints(last);
                for (Statistic s : on) {
                    if (s.kind() == Statistic.Kind.TABLE) classTable(s, last);
                }
            }
            b.append("</main>\n<footer>Counters are drawn as events per second between snapshots; distributions count every sample"
                    + " since the statistic was switched on or reset.</footer>\n</body></html>\n");
            return b;
        }

        // ---- rates ---------------------------------------------------------------------------

        private void rates(History history, Snapshot last, Set<Statistic> on) {
            boolean any = false;
            for (Category c : CATEGORIES) any |= shown(c, on, 0) != null;
            if (!any) return;
            b.append("<h2>Events per second</h2>\n<div class=\"grid\">\n");
            double t0 = history.uptimeMillis(0) / 1000.0;
            double t1 = Math.max(last.uptime().toMillis() / 1000.0, t0 + 1);
            for (Category c : CATEGORIES) {
                if (shown(c, on, 0) != null) ratePanel(c, on, history, last, t0, t1);
            }
            b.append("</div>\n");
        }

        /**
         * The k-th counter of a category that is on and that a JVM event feeds, or null: the
         * object counters would only ever draw a row of zeros.
         */
        private static Statistic shown(Category c, Set<Statistic> on, int k) {
            for (Statistic st : STATISTICS) {
                if (st.category() == c && st.kind() == Statistic.Kind.COUNTER && on.contains(st) && FED.contains(st) && k-- == 0) {
                    return st;
                }
            }
            return null;
        }

        /**
         * The rates of a counter over time, into the scratch arrays. An interval less than half as
         * long as the one before it (the snapshot at exit follows the last periodic one closely) is
         * taken together with that one: so few events fall into it that its rate says little, and
         * its spike would set the scale.
         */
        private void rateSegments(Statistic s, History history) {
            points = 0;
            segments = 0;
            int start = 0;
            for (int i = 1; i < history.size(); i++) {
                long before = history.counter(s, i - 1);
                long after = history.counter(s, i);
                double f = history.uptimeMillis(i - 1) / 1000.0;
                double t = history.uptimeMillis(i) / 1000.0;
                if (before == History.ABSENT || after == History.ABSENT || t <= f) {
                    if (points > start) ends[segments++] = points;
                    start = points;
                    continue;
                }
                // A counter that went down was reset (or wrapped) in between: what it holds now is a lower bound.
                long delta = after >= before ? after - before : after;
                int p = points - 1;
                if (points > start && t - f < (to[p] - from[p]) / 2) {
                    double whole = t - from[p];
                    rate[p] = (rate[p] * (to[p] - from[p]) + delta) / whole;
                    to[p] = t;
                } else {
                    from[points] = f;
                    to[points] = t;
                    rate[points] = delta / (t - f);
                    points++;
                }
            }
            if (points > start) ends[segments++] = points;
        }

        private void ratePanel(Category c, Set<Statistic> on, History history, Snapshot last, double t0, double t1) {
            double top = 0;
            boolean empty = true;
            for (int i = 0; shown(c, on, i) != null; i++) {
                rateSegments(shown(c, on, i), history);
                for (int p = 0; p < points; p++) top = Math.max(top, rate[p]);
                empty &= segments == 0;
            }
            double step = niceStep(top > 0 ? top : 1, 4);
            double yMax = Math.max(step, Math.ceil(top / step) * step);

            b.append("<section class=\"panel\" id=\"panel-").append(c.name().toLowerCase(Locale.ROOT)).append("\">")
                    .append("<h3>");
            escape(b, capitalise(c.label()));
            b.append("</h3>\n<div class=\"facts\">");
            for (int i = 0; shown(c, on, i) != null; i++) {
                Statistic s = shown(c, on, i);
                rateSegments(s, history);
                b.append("<span><i style=\"background:").append(colour(i)).append("\"></i>");
                escape(b, s.label());
                b.append(" <b>");
                boolean nanos = s.unit().equals("ns");  // CPU times: ms, and ms of CPU per second
                long value = last.counters().getOrDefault(s, 0L);
                grouped(b, nanos ? value / 1_000_000 : value);
                b.append(nanos ? " ms</b>" : "</b>");
                if (points > 0) {
                    b.append(" · ");
                    rate(b, nanos ? rate[points - 1] / 1e6 : rate[points - 1]);
                    b.append(nanos ? " ms/s now" : "/s now");
                }
                b.append("</span>");
            }
            b.append("</div>\n<svg viewBox=\"0 0 ").append(W).append(' ').append(H).append("\" role=\"img\" aria-label=\"");
            escape(b, c.label());
            b.append(" per second\">\n");
            // Horizontal grid and the rate axis.
            yAxis(yMax, step, RATE_TOP);
            timeAxis(t0, t1);
            b.append("<text class=\"unit\" x=\"4\" y=\"").append(RATE_TOP - 10).append("\">events/s</text>\n");
            for (int i = 0; shown(c, on, i) != null; i++) {
                Statistic s = shown(c, on, i);
                rateSegments(s, history);
                b.append("<g class=\"series\" id=\"series-").append(Names.of(s)).append("\" data-points=\"").append(points)
                        .append("\" stroke=\"").append(colour(i)).append("\">");
                for (int seg = 0, first = 0; seg < segments; first = ends[seg++]) {
                    // Steps: each rate holds over its interval.
                    line.setLength(0);
                    line.append('M');
                    fixed(line, x(from[first], t0, t1), 1);
                    line.append(' ');
                    fixed(line, y(rate[first], yMax), 1);
                    for (int p = first; p < ends[seg]; p++) {
                        line.append('V');
                        fixed(line, y(rate[p], yMax), 1);
                        line.append('H');
                        fixed(line, x(to[p], t0, t1), 1);
                    }
                    b.append("<path class=\"area\" fill=\"").append(colour(i)).append("\" d=\"").append(line).append('V')
                            .append(BASE).append('H');
                    fixed(b, x(from[first], t0, t1), 1);
                    b.append("Z\"/><path d=\"").append(line).append("\"/>");
                }
                b.append("</g>\n");
            }
            if (empty) {
                b.append("<text class=\"empty\" x=\"").append(LEFT + PLOT_W / 2).append("\" y=\"").append((RATE_TOP + BASE) / 2)
                        .append("\">a rate needs two snapshots</text>\n");
            }
            b.append("</svg></section>\n");
        }

        private void gridLine(double y) {
            b.append("<line class=\"grid\" x1=\"").append(LEFT).append("\" y1=\"");
            fixed(b, y, 1);
            b.append("\" x2=\"").append(LEFT + PLOT_W).append("\" y2=\"");
            fixed(b, y, 1);
            b.append("\"/>");
        }

        // The grid lines and their labels from 0 to yMax, a step apart, between top and the base.
        private void yAxis(double yMax, double step, int top) {
            for (double v = 0; v <= yMax + step / 2; v += step) {
                double y = BASE - v / yMax * (BASE - top);
                gridLine(y);
                b.append("<text class=\"ytick\" x=\"").append(LEFT - 6).append("\" y=\"");
                fixed(b, y + 3.5, 1);
                b.append("\">");
                rate(b, v);
                b.append("</text>\n");
            }
        }

        private void tick(double x) {
            b.append("<line class=\"tick\" x1=\"");
            fixed(b, x, 1);
            b.append("\" y1=\"").append(BASE).append("\" x2=\"");
            fixed(b, x, 1);
            b.append("\" y2=\"").append(BASE + 4).append("\"/><text class=\"xtick\" x=\"");
            fixed(b, x, 1);
            b.append("\" y=\"").append(BASE + 16).append("\">");
        }

        private void axis() {
            b.append("<line class=\"axis\" x1=\"").append(LEFT).append("\" y1=\"").append(BASE).append("\" x2=\"")
                    .append(LEFT + PLOT_W).append("\" y2=\"").append(BASE).append("\"/>");
        }

        private void timeAxis(double t0, double t1) {
            double span = t1 - t0;
            // Ticks in seconds, minutes or hours, whichever reads best for the span.
            double unit = span < 180 ? 1 : span < 3 * 3600 ? 60 : 3600;
            String name = unit == 1 ? "s" : unit == 60 ? "min" : "h";
            double step = niceStep(span / unit, 5) * unit;
            axis();
            b.append('\n');
            for (double t = Math.ceil(t0 / step) * step; t <= t1 + 1e-9; t += step) {
                tick(x(t, t0, t1));
                number(b, t / unit);
                b.append(' ').append(name).append("</text>\n");
            }
            b.append("<text class=\"unit end\" x=\"").append(LEFT + PLOT_W).append("\" y=\"").append(H - 2)
                    .append("\">uptime</text>\n");
        }

        // ---- distributions -------------------------------------------------------------------

        private void distributions(Snapshot last, Set<Statistic> on) {
            boolean any = false;
            for (Statistic s : STATISTICS) any |= s.kind() == Statistic.Kind.TIME && on.contains(s);
            if (!any) return;
            b.append("<h2>Distributions</h2>\n<div class=\"grid\">\n");
            for (Statistic s : STATISTICS) {
                if (s.kind() == Statistic.Kind.TIME && on.contains(s)) histogramPanel(s, last.distributions().get(s));
            }
            b.append("</div>\n");
        }

        private void histogramPanel(Statistic s, Distribution d) {
            long count = d == null ? 0 : d.count();
            b.append("<section class=\"panel\" id=\"panel-").append(Names.of(s)).append("\"><h3>");
            escape(b, capitalise(s.label()));
            b.append("</h3>\n<div class=\"facts\"><span>samples <b>");
            grouped(b, count);
            b.append("</b></span>");
            if (count > 0) {
                for (Mark m : MARKS) {
                    b.append("<span><i style=\"background:").append(m.colour()).append("\"></i>").append(m.label()).append(" <b>");
                    duration(b, value(d, m));
                    b.append("</b></span>");
                }
            }
            b.append("</div>\n<svg viewBox=\"0 0 ").append(W).append(' ').append(H).append("\" role=\"img\" aria-label=\"");
            escape(b, s.label());
            b.append(" histogram\">\n");
            b.append("<g class=\"series\" id=\"series-").append(Names.of(s)).append("\" data-samples=\"").append(count).append("\">");
            if (count == 0) {
                b.append("</g>\n");
                axis();
                b.append("<text class=\"empty\" x=\"").append(LEFT + PLOT_W / 2).append("\" y=\"").append((HISTOGRAM_TOP + BASE) / 2)
                        .append("\">no samples yet</text>\n");
                b.append("</svg></section>\n");
                return;
            }
            bins(d, bins);
            int lo = 0;
            while (bins[lo] == 0) lo++;
            int hi = bins.length - 1;
            while (bins[hi] == 0) hi--;
            int firstDecade = Math.floorDiv(lo, BINS_PER_DECADE) + FIRST_DECADE;
            int lastDecade = Math.max(firstDecade + 2, Math.floorDiv(hi, BINS_PER_DECADE) + FIRST_DECADE + 1);
            double tallest = 0;
            for (double n : bins) tallest = Math.max(tallest, n);
            double step = niceStep(Math.max(1, tallest), 4);
            double yMax = Math.max(step, Math.ceil(tallest / step) * step);
            double decadeWidth = (double) PLOT_W / (lastDecade - firstDecade);
            double binWidth = decadeWidth / BINS_PER_DECADE;

            for (int bin = lo; bin <= hi; bin++) {
                if (bins[bin] == 0) continue;
                // The few samples of a tail stay visible: a bar that holds any is at least 2 units tall.
                double h = Math.max(2, bins[bin] / yMax * (BASE - HISTOGRAM_TOP));
                double x = LEFT + (bin + (FIRST_DECADE - firstDecade) * BINS_PER_DECADE) * binWidth;
                b.append("<rect x=\"");
                fixed(b, x + 0.5, 1);
                b.append("\" y=\"");
                fixed(b, BASE - h, 1);
                b.append("\" width=\"");
                fixed(b, Math.max(1, binWidth - 1), 1);
                b.append("\" height=\"");
                fixed(b, h, 1);
                b.append("\"><title>");
                edge(b, bin);
                b.append(" to ");
                edge(b, bin + 1);
                b.append(": ");
                if (bins[bin] >= 10 || bins[bin] == Math.rint(bins[bin])) {
                    grouped(b, Math.round(bins[bin]));
                } else {
                    number(b, bins[bin]);
                }
                b.append("</title></rect>");
            }
            b.append("</g>\n");
            yAxis(yMax, step, HISTOGRAM_TOP);
            for (int dec = firstDecade; dec <= lastDecade; dec++) {
                tick(LEFT + (dec - firstDecade) * decadeWidth);
                if (dec < 0) {
                    b.append("0.1 µs");
                } else {
                    duration(b, Math.round(Math.pow(10, dec)));
                }
                b.append("</text>\n");
            }
            axis();
            b.append('\n');
            b.append("<text class=\"unit\" x=\"4\" y=\"").append(HISTOGRAM_TOP - 10).append("\">samples</text>\n");
            // Percentile marks: the lines start below the labels; each label takes the free place
            // nearest its line in one of the rows above the plot, so that close ones never overprint.
            labels.clear();
            for (Mark m : MARKS) {
                long v = value(d, m);
                double x = LEFT + (decades(v) - firstDecade) * decadeWidth;
                x = Math.max(LEFT, Math.min(LEFT + PLOT_W, x));
                labels.place(x, m.label().length() * LABEL_CHAR + 4);
                b.append("<g class=\"mark\" stroke=\"").append(m.colour()).append('"')
                        .append(m.quantile() == 100 ? " stroke-dasharray=\"3 2\"" : "").append("><line x1=\"");
                fixed(b, x, 1);
                b.append("\" y1=\"").append(HISTOGRAM_TOP - 2).append("\" x2=\"");
                fixed(b, x, 1);
                b.append("\" y2=\"").append(BASE).append("\"/><text x=\"");
                fixed(b, labels.centre, 1);
                b.append("\" y=\"");
                fixed(b, HISTOGRAM_TOP - 4 - labels.row * LABEL_ROW, 1);
                b.append("\" fill=\"").append(m.colour()).append("\">").append(m.label()).append("</text></g>\n");
            }
            b.append("</svg></section>\n");
        }

        // ---- the table -----------------------------------------------------------------------

        private void table(History history, Snapshot last, Set<Statistic> on) {
            b.append("<h2>Every statistic</h2>\n<table><thead><tr><th>statistic</th><th>id</th><th>count</th><th>now /s</th>")
                    .append("<th>p50 µs</th><th>p90 µs</th><th>p99 µs</th><th>p99.9 µs</th><th>max µs</th></tr></thead><tbody>\n");
            for (Statistic s : STATISTICS) {
                b.append("<tr id=\"row-").append(Names.of(s)).append('"')
                        .append(!on.contains(s) ? " class=\"off\"" : FED.contains(s) ? "" : " class=\"unfed\"")
                        .append("><td>").append(Names.of(s)).append(" <small>");
                escape(b, s.label());
                b.append("</small></td><td>").append(s.id()).append("</td>");
                if (!on.contains(s)) {
                    b.append("<td colspan=\"7\">off</td></tr>\n");
                    continue;
                }
                if (!FED.contains(s)) {
                    b.append("<td colspan=\"7\">on, but no JVM event feeds it</td></tr>\n");
                    continue;
                }
                if (s.kind() == Statistic.Kind.TABLE) {
                    b.append("<td>");
                    grouped(b, last.table(s).totalCount());
                    b.append("</td><td colspan=\"6\"><a href=\"#").append(anchor(s)).append("\">by class</a></td></tr>\n");
                    continue;
                }
                if (s.kind() == Statistic.Kind.COUNTER) {
                    rateSegments(s, history);
                    // CPU times are kept in ns and shown in ms, their rate in ms of CPU per second.
                    boolean nanos = s.unit().equals("ns");
                    b.append("<td>");
                    long value = last.counters().getOrDefault(s, 0L);
                    grouped(b, nanos ? value / 1_000_000 : value);
                    if (nanos) b.append(" ms");
                    b.append("</td><td>");
                    if (points == 0) {
                        b.append('–');
                    } else {
                        rate(b, nanos ? rate[points - 1] / 1e6 : rate[points - 1]);
                        if (nanos) b.append(" ms/s");
                    }
                    b.append("</td><td colspan=\"5\"></td></tr>\n");
                } else {
                    Distribution d = last.distributions().get(s);
                    long count = d == null ? 0 : d.count();
                    b.append("<td>");
                    grouped(b, count);
                    b.append("</td><td></td>");
                    for (Mark m : MARKS) {
                        b.append("<td>");
                        if (count == 0) {
                            b.append('–');
                        } else {
                            grouped(b, value(d, m));
                        }
                        b.append("</td>");
                    }
                    b.append("</tr>\n");
                }
            }
            b.append("</tbody></table>\n");
        }

        // ---- class tables --------------------------------------------------------------------

        private static String anchor(Statistic s) {
            return s == Statistic.MONITOR_CONTENDED_CLASSES ? "contended-classes" : "parked-classes";
        }

        private void classTable(Statistic s, Snapshot last) {
            if (last.table(s) == null) return;
            ContendedClasses t = last.table(s).top(ContendedClasses.SHOWN);
            boolean parks = s == Statistic.PARKED_CLASSES;
            b.append("<h2 id=\"").append(anchor(s)).append("\">")
                    .append(parks ? "Parks by the blocker's class" : "Contended monitors by class")
                    .append("</h2>\n<table><thead><tr><th>class</th><th>").append(parks ? "parks" : "enters")
                    .append("</th><th>total µs</th><th>mean µs</th><th>max µs</th></tr></thead><tbody>\n");
            for (int i = 0; i <= t.classes().size(); i++) {
                ContendedClasses.Entry e = i < t.classes().size() ? t.classes().get(i) : t.others();
                b.append("<tr><td>");
                escape(b, e.name());
                b.append("</td><td>");
                grouped(b, e.count());
                b.append("</td><td>");
                grouped(b, e.totalMicros());
                b.append("</td><td>");
                if (e.count() == 0) {
                    b.append('–');
                } else {
                    grouped(b, Math.round((double) e.totalMicros() / e.count()));
                }
                b.append("</td><td>");
                if (e.count() == 0) {
                    b.append('–');
                } else {
                    grouped(b, e.maxMicros());
                }
                b.append("</td></tr>\n");
            }
            b.append("</tbody></table>\n");
        }

        /** The safepoints by VM operation, as the JVM names them; nothing without any. */
        private void safepoints(Snapshot last) {
            if (last.safepointOperations().isEmpty()) return;
            b.append("<h2>Safepoints by VM operation</h2>\n<table id=\"safepoints\"><thead><tr><th>operation</th>")
                    .append("<th>safepoints</th><th>to safepoint p50 µs</th><th>p99 µs</th><th>max µs</th>")
                    .append("<th>at safepoint p50 µs</th><th>p99 µs</th><th>max µs</th></tr></thead><tbody>\n");
            for (SafepointOperation o : last.safepointOperations().values()) {
                b.append("<tr><td>");
                escape(b, o.name());
                b.append("</td><td>");
                grouped(b, o.safepoints());
                b.append("</td>");
                quantileCells(o.toSafepoint());
                quantileCells(o.atSafepoint());
                b.append("</tr>\n");
            }
            b.append("</tbody></table>\n");
        }

        // A distribution's p50, p99 and largest sample, a cell each; a dash in each while it is empty.
        private void quantileCells(Distribution d) {
            for (int i = 0; i < 3; i++) {
                b.append("<td>");
                if (d.isEmpty()) {
                    b.append('–');
                } else {
                    grouped(b, i == 0 ? d.p50() : i == 1 ? d.p99() : d.max());
                }
                b.append("</td>");
            }
        }

        /** The pauses by kind, as the JVM's notifications named them; nothing without any. */
        private void pauses(Snapshot last) {
            if (last.pauses().isEmpty()) return;
            b.append("<h2>Pauses by collector, action and cause</h2>\n<table id=\"pauses\"><thead><tr><th>collector</th><th>action</th>")
                    .append("<th>cause</th><th>count</th><th>p50 µs</th><th>p90 µs</th><th>p99 µs</th><th>p99.9 µs</th><th>max µs</th>")
                    .append("</tr></thead><tbody>\n");
            for (Map.Entry<PauseKind, Distribution> e : last.pauses().entrySet()) {
                PauseKind kind = e.getKey();
                Distribution d = e.getValue();
                b.append("<tr><td>");
                escape(b, kind.collector());
                b.append("</td><td>");
                escape(b, kind.action());
                b.append("</td><td>");
                escape(b, kind.cause());
                b.append("</td><td>");
                grouped(b, d.count());
                b.append("</td>");
                boolean none = d.isEmpty();
                for (Mark m : MARKS) {
                    b.append("<td>");
                    if (none) {
                        b.append('–');
                    } else {
                        grouped(b, value(d, m));
                    }
                    b.append("</td>");
                }
                b.append("</tr>\n");
            }
            b.append("</tbody></table>\n");
        }
    }

    private static double y(double rate, double yMax) {
        return BASE - rate / yMax * (BASE - RATE_TOP);
    }

    private static double x(double seconds, double t0, double t1) {
        return LEFT + (seconds - t0) / (t1 - t0) * PLOT_W;
    }

    /** Width of a label character and height of a label row (a line of the 10 px font), in user units. */
    private static final double LABEL_CHAR = 6.4;
    private static final int LABEL_ROW = 12;
    private static final int LABEL_ROWS = 3;
    private static final double LABEL_GAP = 3;
    /** Labels a histogram places: its five marks. */
    private static final int LABELS_MAX = 8;

    /**
     * The label rows above a histogram: each label goes where it is free and nearest its line, in
     * the lowest row that offers that place, and never left of the plot (the unit sits there) or
     * beyond the picture.
     */
    static final class Labels {
        // Per row, the left and right ends of the labels placed in it.
        private final double[][] lefts = new double[LABEL_ROWS][LABELS_MAX];
        private final double[][] rights = new double[LABEL_ROWS][LABELS_MAX];
        private final int[] used = new int[LABEL_ROWS];
        /** Where the last label placed went: its centre and its row. */
        double centre;
        int row;

        void clear() {
            Arrays.fill(used, 0);
        }

        /** Places a label of this width whose line is at x: see {@link #centre} and {@link #row}. */
        void place(double x, double width) {
            double lo = LEFT + width / 2;
            double hi = W - 2 - width / 2;
            double best = Double.NaN;
            int bestRow = 0;
            for (int r = 0; r < LABEL_ROWS; r++) {
                // The candidates: at the line, or just right or left of a label in the row.
                for (int k = -1; k < 2 * used[r]; k++) {
                    double c = k < 0 ? x : k % 2 == 0 ? rights[r][k / 2] + LABEL_GAP + width / 2 : lefts[r][k / 2] - LABEL_GAP - width / 2;
                    double centre = Math.max(lo, Math.min(hi, c));
                    if (!free(r, centre - width / 2, centre + width / 2)) continue;
                    if (Double.isNaN(best) || Math.abs(centre - x) < Math.abs(best - x) - 1e-9) {
                        best = centre;
                        bestRow = r;
                    }
                }
            }
            if (Double.isNaN(best)) best = Math.max(lo, Math.min(hi, x));  // more labels than room: never with five
            if (used[bestRow] < LABELS_MAX) {
                lefts[bestRow][used[bestRow]] = best - width / 2;
                rights[bestRow][used[bestRow]++] = best + width / 2;
            }
            centre = best;
            row = bestRow;
        }

        private boolean free(int r, double left, double right) {
            for (int i = 0; i < used[r]; i++) {
                if (left < rights[r][i] + LABEL_GAP - 1e-9 && lefts[r][i] < right + LABEL_GAP - 1e-9) return false;
            }
            return true;
        }
    }

    private static long value(Distribution d, Mark m) {
        return m.quantile() == 100 ? d.max() : d.percentile(m.quantile());
    }

    /**
     * The native buckets spread over display bins of a tenth of a decade each, from 0.1 µs up. A
     * bucket holds durations from its lower to its upper edge (a sample of 3 µs lasted from 3 to
     * 4 µs), so its count is shared among the bins it overlaps in proportion to the overlap on the
     * logarithmic axis: bins and buckets do not line up, and counting each bucket in one bin only
     * would draw a sawtooth. The 0 µs bucket goes whole into the bin just below 1 µs.
     */
    static double[] bins(Distribution d) {
        double[] bins = new double[BINS];
        bins(d, bins);
        return bins;
    }

    private static void bins(Distribution d, double[] bins) {
        Arrays.fill(bins, 0);
        for (int i = 0; i < Distribution.BUCKETS; i++) {
            long n = d.bucketCount(i);
            if (n == 0) continue;
            long lower = Distribution.lowerEdge(i);
            if (lower == 0) {
                bins[-FIRST_DECADE * BINS_PER_DECADE - 1] += n;
                continue;
            }
            // The overflow bucket has no upper edge: its samples reach up to the largest one.
            double upper = i == Distribution.OVERFLOW ? Math.max(lower + 1.0, d.max() + 1.0) : Distribution.upperEdge(i);
            double a = (Math.log10(lower) - FIRST_DECADE) * BINS_PER_DECADE;
            double z = (Math.log10(upper) - FIRST_DECADE) * BINS_PER_DECADE;
            for (int bin = (int) Math.floor(a); bin < z && bin < bins.length; bin++) {
                bins[bin] += n * (Math.min(z, bin + 1) - Math.max(a, bin)) / (z - a);
            }
        }
    }

    /** Where a value sits on the axis, in decades of µs; 0 µs in the middle of its bin. */
    private static double decades(long micros) {
        return micros == 0 ? -0.5 / BINS_PER_DECADE : Math.log10(micros);
    }

    private static void edge(StringBuilder b, int bin) {
        double micros = Math.pow(10, (double) bin / BINS_PER_DECADE + FIRST_DECADE);
        if (micros < 1) {
            number(b, micros);
            b.append(" µs");
        } else {
            duration(b, Math.round(micros));
        }
    }

    // ---- text, appended where it goes ------------------------------------------------------

    /** Text for HTML content and attribute values alike. */
    static String escape(String s) {
        StringBuilder b = new StringBuilder(s.length());
        escape(b, s);
        return b.toString();
    }

    private static void escape(StringBuilder b, String s) {
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            switch (c) {
                case '&' -> b.append("&amp;");
                case '<' -> b.append("&lt;");
                case '>' -> b.append("&gt;");
                case '"' -> b.append("&quot;");
                case '\'' -> b.append("&#39;");
                default -> b.append(c);
            }
        }
    }

    /** 412 µs, 1.83 ms, 2.4 s: three significant digits at most, with the unit. */
    static String duration(long micros) {
        StringBuilder b = new StringBuilder();
        duration(b, micros);
        return b.toString();
    }

    private static void duration(StringBuilder b, long micros) {
        if (micros < 1000) {
            b.append(micros).append(" µs");
        } else if (micros < 1_000_000) {
            number(b, micros / 1e3);
            b.append(" ms");
        } else {
            number(b, micros / 1e6);
            b.append(" s");
        }
    }

    private static void uptime(StringBuilder b, long millis) {
        double s = millis / 1000.0;
        if (s < 120) {
            fixed(b, s, 1);
            b.append(" s");
        } else if (s < 7200) {
            fixed(b, s / 60, 1);
            b.append(" min");
        } else {
            fixed(b, s / 3600, 1);
            b.append(" h");
        }
    }

    private static void rate(StringBuilder b, double v) {
        if (v >= 1_000_000) {
            number(b, v / 1e6);
            b.append('M');
        } else if (v >= 10_000) {
            number(b, v / 1e3);
            b.append('k');
        } else {
            number(b, v);
        }
    }

    /** Up to three significant digits, no trailing zeros. */
    static void number(StringBuilder b, double v) {
        int decimals = v >= 100 ? 0 : v >= 10 ? 1 : 2;
        int start = b.length();
        fixed(b, v, decimals);
        if (decimals == 0) return;
        int end = b.length();
        while (end > start && b.charAt(end - 1) == '0') end--;
        if (end > start && b.charAt(end - 1) == '.') end--;
        b.setLength(end);
    }

    private static void fixed(StringBuilder b, double v, int decimals) {
        Digits.fixed(b, v, decimals);
    }

    private static void grouped(StringBuilder b, long v) {
        Digits.grouped(b, v, '\u2009');
    }

    private static String capitalise(String s) {
        return s.isEmpty() ? s : Character.toUpperCase(s.charAt(0)) + s.substring(1);
    }

    private static String colour(int i) {
        return SERIES_COLOURS[i % SERIES_COLOURS.length];
    }

    /** A step of 1, 2 or 5 times a power of ten that cuts range into about {@code parts} parts. */
    private static double niceStep(double range, int parts) {
        double raw = range / parts;
        double power = Math.pow(10, Math.floor(Math.log10(raw)));
        double f = raw / power;
        return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * power;
    }

    private static final String CSS = """
            :root{color-scheme:light}
            *{box-sizing:border-box}
            body{margin:0;background:#f3f5f8;color:#1b2533;font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
            header{background:#17212e;color:#fff;padding:18px 32px 16px}
            header h1{margin:0;font-size:20px;font-weight:600;letter-spacing:.01em}
            header h1 span{font-weight:400;color:#a9b7c8;margin-left:.4em}
            header p{margin:4px 0 0;color:#a9b7c8;font-size:13px}
            main{padding:8px 32px 16px;max-width:1320px}
            h2{font-size:12px;font-weight:600;text-transform:uppercase;letter-spacing:.08em;color:#56667a;margin:22px 0 10px}
            .grid{display:grid;grid-template-columns:repeat(auto-fill,minmax(360px,1fr));gap:16px}
            .panel{background:#fff;border:1px solid #dce2ea;border-radius:8px;padding:12px 14px 6px;box-shadow:0 1px 2px rgba(16,24,40,.05)}
            .panel h3{margin:0 0 4px;font-size:14px;font-weight:600}
            .facts{display:flex;flex-wrap:wrap;align-content:flex-start;gap:2px 14px;font-size:12px;color:#56667a;min-height:38px}
            .facts b{color:#1b2533;font-weight:600;font-variant-numeric:tabular-nums}
            .facts i{display:inline-block;width:9px;height:9px;border-radius:2px;margin-right:5px;vertical-align:-1px}
            svg{display:block;width:100%;height:auto;margin-top:6px}
            svg text{font-size:10px;fill:#6a7a8e}
            svg .ytick{text-anchor:end}
            svg .xtick{text-anchor:middle}
            svg .unit{text-anchor:start;font-size:10px;fill:#8796a8}
            svg .unit.end{text-anchor:end}
            svg .xtick.end{text-anchor:end}
            svg .empty{text-anchor:middle;font-size:12px;fill:#8796a8}
            svg .grid{stroke:#edf0f4;stroke-width:1}
            svg .axis{stroke:#9aa7b6;stroke-width:1}
            svg .tick{stroke:#9aa7b6}
            .series path{fill:none;stroke-width:1.6;stroke-linejoin:round;stroke-linecap:round}
            .series path.area{stroke:none;fill-opacity:.08}
            .series rect{fill:#7ea3e6}
            .series rect:hover{fill:#2f6bd8}
            .mark line{stroke-width:1.3}
            .mark text{font-size:10px;font-weight:600;text-anchor:middle;stroke:none}
            table{border-collapse:collapse;background:#fff;border:1px solid #dce2ea;border-radius:8px;font-size:13px;font-variant-numeric:tabular-nums;min-width:760px}
            th,td{padding:6px 12px;text-align:right;border-bottom:1px solid #edf0f4;white-space:nowrap}
            th{font-weight:600;color:#56667a;font-size:12px;background:#f8fafc}
            th:first-child,td:first-child{text-align:left}
            td small{color:#8796a8;margin-left:.4em}
            tr.off td{color:#a3afbd}
            tr.off td:last-child{text-align:left}
            tr.unfed td{color:#a3afbd}
            tr.unfed td:last-child{text-align:left}
            footer{padding:4px 32px 28px;color:#8796a8;font-size:12px}
            """;
}
