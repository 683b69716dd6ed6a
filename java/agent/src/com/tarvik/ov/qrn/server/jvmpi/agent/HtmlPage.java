package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.file.Path;
import java.time.ZoneOffset;
import java.time.format.DateTimeFormatter;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * The html= output: one self-contained page drawn from the history of snapshots. The rates of
 * the counters over time, one panel per category, and the distribution of each time statistic
 * as a histogram on a logarithmic microsecond axis with its percentiles marked; a table of every
 * statistic below. Inline SVG and CSS only, and a content security policy that forbids the page
 * to fetch anything at all.
 *
 * <p>Every drawn series is an element with class {@code series} and the id
 * {@code series-<statistic name>}, carrying the number of points or samples it draws.
 */
final class HtmlPage implements Periodic.View {
    private final Path file;
    private final PageFile out;
    private final long refreshSeconds;
    private final String subject;
    private final History history = new History();

    /** The page at {@code file}, rewritten every {@code periodMillis}; an open browser reloads it as often. */
    HtmlPage(Path file, long periodMillis) {
        this.file = file;
        this.out = new PageFile(file);
        this.refreshSeconds = Math.max(1, (periodMillis + 999) / 1000);
        this.subject = subject();
    }

    @Override
    public void render(Snapshot snapshot, boolean atExit) throws IOException {
        history.add(snapshot);
        out.write(render(subject, history.snapshots(), atExit ? 0 : refreshSeconds));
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
        write(file, render(subject, List.of(), refreshSeconds));
    }

    /** pid@host and the main class: what tells one JVM's page from another's. */
    private static String subject() {
        String name = ManagementFactory.getRuntimeMXBean().getName();
        String command = System.getProperty("sun.java.command", "").trim();
        int space = command.indexOf(' ');
        String main = space < 0 ? command : command.substring(0, space);
        return main.isEmpty() ? name : name + " · " + main;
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

    private static final String[] SERIES_COLOURS = {"#2f6bd8", "#0f8f86", "#8a4fd8", "#c2497f"};

    /** The percentiles a histogram marks, with their colours. */
    private record Mark(String label, String colour, double quantile) {}

    private static final List<Mark> MARKS = List.of(
            new Mark("p50", "#2e7d32", 50), new Mark("p90", "#b58900", 90), new Mark("p99", "#e0620d", 99),
            new Mark("p99.9", "#c62828", 99.9), new Mark("max", "#37474f", 100));

    /**
     * The page for these snapshots, oldest first. {@code subject} names the JVM. A positive
     * {@code refreshSeconds} makes an open browser reload the page at that period; the last page,
     * written at exit, passes 0.
     */
    static String render(String subject, List<Snapshot> history, long refreshSeconds) {
        StringBuilder b = new StringBuilder(32_768);
        Snapshot last = history.isEmpty() ? null : history.get(history.size() - 1);
        b.append("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n")
                .append("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:\">\n")
                .append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
        if (refreshSeconds > 0) b.append("<meta http-equiv=\"refresh\" content=\"").append(refreshSeconds).append("\">\n");
        b.append("<link rel=\"icon\" href=\"data:,\">\n<title>JvmProfAgent · ").append(escape(subject)).append("</title>\n")
                .append("<style>").append(CSS).append("</style>\n</head>\n<body>\n");

        b.append("<header><h1>JvmProfAgent <span>").append(escape(subject)).append("</span></h1><p>");
        if (last == null) {
            b.append("no snapshot yet");
        } else {
            b.append(TAKEN.format(last.takenAt())).append(" · uptime ").append(uptime(last.uptime().toMillis())).append(" · ")
                    .append(history.size()).append(history.size() == 1 ? " snapshot" : " snapshots");
            if (history.size() > 1) {
                b.append(" from ").append(uptime(history.get(0).uptime().toMillis()));
            }
            b.append(" · ").append(refreshSeconds > 0 ? "live, reloads every " + refreshSeconds + " s" : "final, written at exit");
        }
        b.append("</p></header>\n<main>\n");

        if (last != null) {
            rates(b, history, last);
            distributions(b, last);
            table(b, history, last);
            pauses(b, last);
            contendedClasses(b, last);
        }
        b.append("</main>\n<footer>Counters are drawn as events per second between snapshots; distributions count every sample"
                + " since the statistic was switched on or reset.</footer>\n</body></html>\n");
        return b.toString();
    }

    /** Writes the page so that a reader sees the old page or the new one, never part of one. */
    static void write(Path file, String page) throws IOException {
        PageFile.replace(file, page);
    }

    // ---- rates -------------------------------------------------------------------------------

    private static void rates(StringBuilder b, List<Snapshot> history, Snapshot last) {
        List<Category> shown = new ArrayList<>();
        for (Category c : Category.values()) {
            if (!counters(c, last).isEmpty()) shown.add(c);
        }
        if (shown.isEmpty()) return;
        b.append("<h2>Events per second</h2>\n<div class=\"grid\">\n");
        double t0 = history.get(0).uptime().toMillis() / 1000.0;
        double t1 = Math.max(last.uptime().toMillis() / 1000.0, t0 + 1);
        for (Category c : shown) ratePanel(b, c, counters(c, last), history, t0, t1);
        b.append("</div>\n");
    }

    // The counters of a category that are on and that a JVM event feeds: the object counters
    // would only ever draw a row of zeros.
    private static List<Statistic> counters(Category c, Snapshot s) {
        List<Statistic> list = new ArrayList<>();
        for (Statistic st : c.statistics()) {
            if (st.kind() == Statistic.Kind.COUNTER && s.statistics().contains(st) && FED.contains(st)) list.add(st);
        }
        return list;
    }

    private static final java.util.Set<Statistic> FED = Names.withEventSource();

    /** The rate between two neighbouring snapshots that both hold the statistic, drawn as a step over its interval. */
    private record Point(double from, double to, double rate) {}

    /**
     * The rates of a counter over time. An interval less than half as long as the one before it
     * (the snapshot at exit follows the last periodic one closely) is taken together with that one:
     * so few events fall into it that its rate says little, and its spike would set the scale.
     */
    private static List<List<Point>> rateSegments(Statistic s, List<Snapshot> history) {
        List<List<Point>> segments = new ArrayList<>();
        List<Point> current = new ArrayList<>();
        for (int i = 1; i < history.size(); i++) {
            Long before = history.get(i - 1).counters().get(s);
            Long after = history.get(i).counters().get(s);
            double from = history.get(i - 1).uptime().toMillis() / 1000.0;
            double to = history.get(i).uptime().toMillis() / 1000.0;
            if (before == null || after == null || to <= from) {
                if (!current.isEmpty()) segments.add(current);
                current = new ArrayList<>();
                continue;
            }
            // A counter that went down was reset (or wrapped) in between: what it holds now is a lower bound.
            long delta = after >= before ? after - before : after;
            Point p = new Point(from, to, delta / (to - from));
            Point last = current.isEmpty() ? null : current.get(current.size() - 1);
            if (last != null && to - from < (last.to() - last.from()) / 2) {
                double whole = to - last.from();
                p = new Point(last.from(), to, (last.rate() * (last.to() - last.from()) + delta) / whole);
                current.set(current.size() - 1, p);
            } else {
                current.add(p);
            }
        }
        if (!current.isEmpty()) segments.add(current);
        return segments;
    }

    private static void ratePanel(StringBuilder b, Category c, List<Statistic> stats, List<Snapshot> history,
                                  double t0, double t1) {
        List<List<List<Point>>> series = new ArrayList<>();
        double top = 0;
        for (Statistic s : stats) {
            List<List<Point>> segs = rateSegments(s, history);
            series.add(segs);
            for (List<Point> seg : segs) for (Point p : seg) top = Math.max(top, p.rate());
        }
        double step = niceStep(top > 0 ? top : 1, 4);
        double yMax = Math.max(step, Math.ceil(top / step) * step);

        b.append("<section class=\"panel\" id=\"panel-").append(c.name().toLowerCase(Locale.ROOT)).append("\">")
                .append("<h3>").append(escape(capitalise(c.label()))).append("</h3>\n<div class=\"facts\">");
        Snapshot last = history.get(history.size() - 1);
        for (int i = 0; i < stats.size(); i++) {
            Statistic s = stats.get(i);
            b.append("<span><i style=\"background:").append(colour(i)).append("\"></i>").append(escape(s.label()))
                    .append(" <b>").append(grouped(last.counters().getOrDefault(s, 0L))).append("</b>");
            Point now = lastPoint(series.get(i));
            if (now != null) b.append(" · ").append(rate(now.rate())).append("/s now");
            b.append("</span>");
        }
        b.append("</div>\n<svg viewBox=\"0 0 ").append(W).append(' ').append(H)
                .append("\" role=\"img\" aria-label=\"").append(escape(c.label())).append(" per second\">\n");
        // Horizontal grid and the rate axis.
        for (double v = 0; v <= yMax + step / 2; v += step) {
            double y = BASE - v / yMax * (BASE - RATE_TOP);
            b.append(String.format(Locale.ROOT, "<line class=\"grid\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>"
                    + "<text class=\"ytick\" x=\"%d\" y=\"%.1f\">%s</text>\n", LEFT, y, LEFT + PLOT_W, y, LEFT - 6, y + 3.5, rate(v)));
        }
        timeAxis(b, t0, t1);
        b.append(String.format(Locale.ROOT, "<text class=\"unit\" x=\"4\" y=\"%d\">events/s</text>\n", RATE_TOP - 10));
        for (int i = 0; i < stats.size(); i++) {
            Statistic s = stats.get(i);
            int points = 0;
            for (List<Point> seg : series.get(i)) points += seg.size();
            b.append("<g class=\"series\" id=\"series-").append(Names.of(s)).append("\" data-points=\"").append(points)
                    .append("\" stroke=\"").append(colour(i)).append("\">");
            for (List<Point> seg : series.get(i)) {
                // Steps: each rate holds over its interval.
                StringBuilder line = new StringBuilder(String.format(Locale.ROOT, "M%.1f %.1f", x(seg.get(0).from(), t0, t1),
                        y(seg.get(0).rate(), yMax)));
                for (Point p : seg) {
                    line.append(String.format(Locale.ROOT, "V%.1fH%.1f", y(p.rate(), yMax), x(p.to(), t0, t1)));
                }
                b.append(String.format(Locale.ROOT, "<path class=\"area\" fill=\"%s\" d=\"%sV%dH%.1fZ\"/>", colour(i), line, BASE,
                        x(seg.get(0).from(), t0, t1)));
                b.append("<path d=\"").append(line).append("\"/>");
            }
            b.append("</g>\n");
        }
        if (series.stream().allMatch(List::isEmpty)) {
            b.append(String.format(Locale.ROOT, "<text class=\"empty\" x=\"%d\" y=\"%d\">a rate needs two snapshots</text>\n",
                    LEFT + PLOT_W / 2, (RATE_TOP + BASE) / 2));
        }
        b.append("</svg></section>\n");
    }

    /** The latest rate: the last interval's, a short one taken together with the one before. */
    private static Point lastPoint(List<List<Point>> segments) {
        if (segments.isEmpty()) return null;
        List<Point> seg = segments.get(segments.size() - 1);
        return seg.get(seg.size() - 1);
    }

    private static double y(double rate, double yMax) {
        return BASE - rate / yMax * (BASE - RATE_TOP);
    }

    private static double x(double seconds, double t0, double t1) {
        return LEFT + (seconds - t0) / (t1 - t0) * PLOT_W;
    }

    private static void timeAxis(StringBuilder b, double t0, double t1) {
        double span = t1 - t0;
        // Ticks in seconds, minutes or hours, whichever reads best for the span.
        double unit = span < 180 ? 1 : span < 3 * 3600 ? 60 : 3600;
        String name = unit == 1 ? "s" : unit == 60 ? "min" : "h";
        double step = niceStep(span / unit, 5) * unit;
        b.append(String.format(Locale.ROOT, "<line class=\"axis\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n",
                LEFT, BASE, LEFT + PLOT_W, BASE));
        for (double t = Math.ceil(t0 / step) * step; t <= t1 + 1e-9; t += step) {
            double x = x(t, t0, t1);
            b.append(String.format(Locale.ROOT, "<line class=\"tick\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>"
                    + "<text class=\"xtick\" x=\"%.1f\" y=\"%d\">%s %s</text>\n",
                    x, BASE, x, BASE + 4, x, BASE + 16, number(t / unit), name));
        }
        b.append(String.format(Locale.ROOT, "<text class=\"unit end\" x=\"%d\" y=\"%d\">uptime</text>\n",
                LEFT + PLOT_W, H - 2));
    }

    // ---- distributions -----------------------------------------------------------------------

    private static void distributions(StringBuilder b, Snapshot last) {
        List<Statistic> shown = new ArrayList<>();
        for (Statistic s : Statistic.values()) {
            if (s.kind() == Statistic.Kind.TIME && last.statistics().contains(s)) shown.add(s);
        }
        if (shown.isEmpty()) return;
        b.append("<h2>Distributions</h2>\n<div class=\"grid\">\n");
        for (Statistic s : shown) histogramPanel(b, s, last.distributions().get(s));
        b.append("</div>\n");
    }

    private static void histogramPanel(StringBuilder b, Statistic s, Distribution d) {
        long count = d == null ? 0 : d.count();
        b.append("<section class=\"panel\" id=\"panel-").append(Names.of(s)).append("\"><h3>")
                .append(escape(capitalise(s.label()))).append("</h3>\n<div class=\"facts\"><span>samples <b>")
                .append(grouped(count)).append("</b></span>");
        if (count > 0) {
            for (Mark m : MARKS) {
                b.append("<span><i style=\"background:").append(m.colour()).append("\"></i>").append(m.label())
                        .append(" <b>").append(duration(value(d, m))).append("</b></span>");
            }
        }
        b.append("</div>\n<svg viewBox=\"0 0 ").append(W).append(' ').append(H).append("\" role=\"img\" aria-label=\"")
                .append(escape(s.label())).append(" histogram\">\n");
        b.append("<g class=\"series\" id=\"series-").append(Names.of(s)).append("\" data-samples=\"").append(count).append("\">");
        if (count == 0) {
            b.append("</g>\n");
            b.append(String.format(Locale.ROOT, "<line class=\"axis\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>"
                    + "<text class=\"empty\" x=\"%d\" y=\"%d\">no samples yet</text>\n",
                    LEFT, BASE, LEFT + PLOT_W, BASE, LEFT + PLOT_W / 2, (HISTOGRAM_TOP + BASE) / 2));
            b.append("</svg></section>\n");
            return;
        }
        double[] bins = bins(d);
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

        StringBuilder axis = new StringBuilder();
        for (double v = 0; v <= yMax + step / 2; v += step) {
            double y = BASE - v / yMax * (BASE - HISTOGRAM_TOP);
            axis.append(String.format(Locale.ROOT, "<line class=\"grid\" x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>"
                    + "<text class=\"ytick\" x=\"%d\" y=\"%.1f\">%s</text>\n", LEFT, y, LEFT + PLOT_W, y, LEFT - 6, y + 3.5, rate(v)));
        }
        for (int dec = firstDecade; dec <= lastDecade; dec++) {
            double x = LEFT + (dec - firstDecade) * decadeWidth;
            axis.append(String.format(Locale.ROOT, "<line class=\"tick\" x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>"
                    + "<text class=\"xtick\" x=\"%.1f\" y=\"%d\">%s</text>\n",
                    x, BASE, x, BASE + 4, x, BASE + 16, dec < 0 ? "0.1 µs" : duration(Math.round(Math.pow(10, dec)))));
        }
        for (int bin = lo; bin <= hi; bin++) {
            if (bins[bin] == 0) continue;
            // The few samples of a tail stay visible: a bar that holds any is at least 2 units tall.
            double h = Math.max(2, bins[bin] / yMax * (BASE - HISTOGRAM_TOP));
            double x = LEFT + (bin + (FIRST_DECADE - firstDecade) * BINS_PER_DECADE) * binWidth;
            b.append(String.format(Locale.ROOT, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"><title>%s to %s: %s</title></rect>",
                    x + 0.5, BASE - h, Math.max(1, binWidth - 1), h, edge(bin), edge(bin + 1),
                    bins[bin] >= 10 || bins[bin] == Math.rint(bins[bin]) ? grouped(Math.round(bins[bin])) : number(bins[bin])));
        }
        b.append("</g>\n").append(axis);
        b.append(String.format(Locale.ROOT, "<line class=\"axis\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n",
                LEFT, BASE, LEFT + PLOT_W, BASE));
        b.append(String.format(Locale.ROOT, "<text class=\"unit\" x=\"4\" y=\"%d\">samples</text>\n", HISTOGRAM_TOP - 10));
        // Percentile marks: the lines start below the labels; each label takes the free place
        // nearest its line in one of the rows above the plot, so that close ones never overprint.
        Labels labels = new Labels();
        for (Mark m : MARKS) {
            long v = value(d, m);
            double x = LEFT + (decades(v) - firstDecade) * decadeWidth;
            x = Math.max(LEFT, Math.min(LEFT + PLOT_W, x));
            double[] at = labels.place(x, m.label().length() * LABEL_CHAR + 4);
            b.append(String.format(Locale.ROOT, "<g class=\"mark\" stroke=\"%s\"%s><line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>"
                    + "<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\">%s</text></g>\n",
                    m.colour(), m.quantile() == 100 ? " stroke-dasharray=\"3 2\"" : "", x, HISTOGRAM_TOP - 2, x, BASE,
                    at[0], HISTOGRAM_TOP - 4 - at[1] * LABEL_ROW, m.colour(), m.label()));
        }
        b.append("</svg></section>\n");
    }

    /** Width of a label character and height of a label row (a line of the 10 px font), in user units. */
    private static final double LABEL_CHAR = 6.4;
    private static final int LABEL_ROW = 12;
    private static final int LABEL_ROWS = 3;
    private static final double LABEL_GAP = 3;

    /**
     * The label rows above a histogram: each label goes where it is free and nearest its line, in
     * the lowest row that offers that place, and never left of the plot (the unit sits there) or
     * beyond the picture.
     */
    static final class Labels {
        private final List<List<double[]>> rows = new ArrayList<>();

        Labels() {
            for (int i = 0; i < LABEL_ROWS; i++) rows.add(new ArrayList<>());
        }

        /** The centre and the row of a label of this width whose line is at x. */
        double[] place(double x, double width) {
            double lo = LEFT + width / 2;
            double hi = W - 2 - width / 2;
            double best = Double.NaN;
            int bestRow = 0;
            for (int r = 0; r < rows.size(); r++) {
                List<Double> candidates = new ArrayList<>(List.of(x));
                for (double[] taken : rows.get(r)) {
                    candidates.add(taken[1] + LABEL_GAP + width / 2);
                    candidates.add(taken[0] - LABEL_GAP - width / 2);
                }
                for (double c : candidates) {
                    double centre = Math.max(lo, Math.min(hi, c));
                    if (!free(rows.get(r), centre - width / 2, centre + width / 2)) continue;
                    if (Double.isNaN(best) || Math.abs(centre - x) < Math.abs(best - x) - 1e-9) {
                        best = centre;
                        bestRow = r;
                    }
                }
            }
            if (Double.isNaN(best)) best = Math.max(lo, Math.min(hi, x));  // more labels than room: never with five
            rows.get(bestRow).add(new double[] {best - width / 2, best + width / 2});
            return new double[] {best, bestRow};
        }

        private static boolean free(List<double[]> row, double left, double right) {
            for (double[] taken : row) {
                if (left < taken[1] + LABEL_GAP - 1e-9 && taken[0] < right + LABEL_GAP - 1e-9) return false;
            }
            return true;
        }
    }

    private static long value(Distribution d, Mark m) {
        return m.quantile() == 100 ? d.max() : d.percentile(m.quantile());
    }

    /** The decade the display bins start at: 0.1 µs, so that samples of 0 µs get a bar just left of 1 µs. */
    private static final int FIRST_DECADE = -1;

    /**
     * The native buckets spread over display bins of a tenth of a decade each, from 0.1 µs up. A
     * bucket holds durations from its lower to its upper edge (a sample of 3 µs lasted from 3 to
     * 4 µs), so its count is shared among the bins it overlaps in proportion to the overlap on the
     * logarithmic axis: bins and buckets do not line up, and counting each bucket in one bin only
     * would draw a sawtooth. The 0 µs bucket goes whole into the bin just below 1 µs.
     */
    static double[] bins(Distribution d) {
        double[] bins = new double[(20 - FIRST_DECADE) * BINS_PER_DECADE];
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
        return bins;
    }

    /** Where a value sits on the axis, in decades of µs; 0 µs in the middle of its bin. */
    private static double decades(long micros) {
        return micros == 0 ? -0.5 / BINS_PER_DECADE : Math.log10(micros);
    }

    private static String edge(int bin) {
        double micros = Math.pow(10, (double) bin / BINS_PER_DECADE + FIRST_DECADE);
        return micros < 1 ? number(micros) + " µs" : duration(Math.round(micros));
    }

    // ---- the table ---------------------------------------------------------------------------

    private static void table(StringBuilder b, List<Snapshot> history, Snapshot last) {
        b.append("<h2>Every statistic</h2>\n<table><thead><tr><th>statistic</th><th>id</th><th>count</th><th>now /s</th>")
                .append("<th>p50 µs</th><th>p90 µs</th><th>p99 µs</th><th>p99.9 µs</th><th>max µs</th></tr></thead><tbody>\n");
        for (Statistic s : Statistic.values()) {
            b.append("<tr id=\"row-").append(Names.of(s)).append("\"").append(!last.statistics().contains(s) ? " class=\"off\""
                    : FED.contains(s) ? "" : " class=\"unfed\"")
                    .append("><td>").append(Names.of(s)).append(" <small>").append(escape(s.label())).append("</small></td><td>")
                    .append(s.id()).append("</td>");
            if (!last.statistics().contains(s)) {
                b.append("<td colspan=\"7\">off</td></tr>\n");
                continue;
            }
            if (!FED.contains(s)) {
                b.append("<td colspan=\"7\">on, but no JVM event feeds it</td></tr>\n");
                continue;
            }
            if (s.kind() == Statistic.Kind.TABLE) {
                b.append("<td>").append(grouped(last.contendedClasses().totalCount()))
                        .append("</td><td colspan=\"6\"><a href=\"#contended-classes\">by class</a></td></tr>\n");
                continue;
            }
            if (s.kind() == Statistic.Kind.COUNTER) {
                Point now = lastPoint(rateSegments(s, history));
                b.append("<td>").append(grouped(last.counters().getOrDefault(s, 0L))).append("</td><td>")
                        .append(now == null ? "–" : rate(now.rate())).append("</td><td colspan=\"5\"></td></tr>\n");
            } else {
                Distribution d = last.distributions().get(s);
                long count = d == null ? 0 : d.count();
                b.append("<td>").append(grouped(count)).append("</td><td></td>");
                for (Mark m : MARKS) b.append("<td>").append(count == 0 ? "–" : grouped(value(d, m))).append("</td>");
                b.append("</tr>\n");
            }
        }
        b.append("</tbody></table>\n");
    }

    // ---- contended classes -------------------------------------------------------------------

    private static void contendedClasses(StringBuilder b, Snapshot last) {
        if (last.contendedClasses() == null) return;
        ContendedClasses t = last.contendedClasses().top(ContendedClasses.SHOWN);
        b.append("<h2 id=\"contended-classes\">Contended monitors by class</h2>\n<table><thead><tr><th>class</th>")
                .append("<th>enters</th><th>total µs</th><th>mean µs</th><th>max µs</th></tr></thead><tbody>\n");
        for (ContendedClasses.Entry e : t.entries()) {
            b.append("<tr><td>").append(escape(e.name())).append("</td><td>").append(grouped(e.count())).append("</td><td>")
                    .append(grouped(e.totalMicros())).append("</td><td>")
                    .append(e.count() == 0 ? "–" : grouped(Math.round((double) e.totalMicros() / e.count()))).append("</td><td>")
                    .append(e.count() == 0 ? "–" : grouped(e.maxMicros())).append("</td></tr>\n");
        }
        b.append("</tbody></table>\n");
    }

    /** The pauses by kind, as the JVM's notifications named them; nothing without any. */
    private static void pauses(StringBuilder b, Snapshot last) {
        if (last.pauses().isEmpty()) return;
        b.append("<h2>Pauses by collector, action and cause</h2>\n<table id=\"pauses\"><thead><tr><th>collector</th><th>action</th>")
                .append("<th>cause</th><th>count</th><th>p50 µs</th><th>p90 µs</th><th>p99 µs</th><th>p99.9 µs</th><th>max µs</th>")
                .append("</tr></thead><tbody>\n");
        last.pauses().forEach((kind, d) -> {
            b.append("<tr><td>").append(escape(kind.collector())).append("</td><td>").append(escape(kind.action()))
                    .append("</td><td>").append(escape(kind.cause())).append("</td><td>").append(grouped(d.count())).append("</td>");
            for (Mark m : MARKS) b.append("<td>").append(d.isEmpty() ? "–" : grouped(value(d, m))).append("</td>");
            b.append("</tr>\n");
        });
        b.append("</tbody></table>\n");
    }

    // ---- text --------------------------------------------------------------------------------

    /** Text for HTML content and attribute values alike. */
    static String escape(String s) {
        StringBuilder b = new StringBuilder(s.length());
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
        return b.toString();
    }

    /** 412 µs, 1.83 ms, 2.4 s: three significant digits at most, with the unit. */
    static String duration(long micros) {
        if (micros < 1000) return micros + " µs";
        if (micros < 1_000_000) return number(micros / 1e3) + " ms";
        return number(micros / 1e6) + " s";
    }

    private static String uptime(long millis) {
        double s = millis / 1000.0;
        if (s < 120) return String.format(Locale.ROOT, "%.1f s", s);
        if (s < 7200) return String.format(Locale.ROOT, "%.1f min", s / 60);
        return String.format(Locale.ROOT, "%.1f h", s / 3600);
    }

    private static String rate(double v) {
        if (v >= 1_000_000) return number(v / 1e6) + "M";
        if (v >= 10_000) return number(v / 1e3) + "k";
        return number(v);
    }

    /** Up to three significant digits, no trailing zeros. */
    private static String number(double v) {
        String text = v >= 100 ? String.format(Locale.ROOT, "%.0f", v)
                : v >= 10 ? String.format(Locale.ROOT, "%.1f", v) : String.format(Locale.ROOT, "%.2f", v);
        if (text.contains(".")) text = text.replaceAll("0+$", "").replaceAll("\\.$", "");
        return text;
    }

    private static String grouped(long v) {
        return String.format(Locale.ROOT, "%,d", v).replace(',', '\u2009');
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
