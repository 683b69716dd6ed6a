package browser;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

/**
 * The companion's html= page opened in a real browser: a JVM runs a steady workload with
 * {@code html=FILE} alone, and headless Chromium then loads the page it wrote at exit. The page
 * must load without a console message (its content security policy turns any fetch into one),
 * hold one series with data for each enabled statistic and none for the others, and be a live
 * page that reloads itself while the JVM runs. The screenshot stays beside the page.
 *
 * <p>Usage: {@code PageInBrowserTest <agent library> <companion jar> <class path> <chromium> <output folder>};
 * exit status 77 when there is no Chromium.
 */
public final class PageInBrowserTest {
    static final int SKIP = 77;
    static final List<String> ENABLED = List.of("GcCount", "GcInterval", "GcDuration", "ThreadsStarted",
            "ThreadsEnded", "MonitorWaits", "MonitorWaitTime");
    static final List<String> OFF = List.of("ObjectsAllocated", "ObjectsFreed", "ObjectsMoved");
    static final String REFRESH = "<meta http-equiv=\"refresh\"";

    private final List<String> problems = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        String chromium = args[3];
        if (chromium.isEmpty() || !Files.isExecutable(Paths.get(chromium))) {
            System.err.println("SKIP [browser] no Chromium (install Debian's chromium package)");
            System.exit(SKIP);
        }
        new PageInBrowserTest().run(args[0], args[1], args[2], chromium, Paths.get(args[4]));
    }

    private void run(String lib, String agentJar, String classPath, String chromium, Path out) throws Exception {
        Files.createDirectories(out);
        Path page = out.resolve("page.html");
        Path screenshot = out.resolve("page.png");
        Files.deleteIfExists(page);
        Files.deleteIfExists(screenshot);

        // The console check must be able to fail: a page that fetches something has to show up in it.
        Path control = out.resolve("control.html");
        Files.writeString(control, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\""
                + " content=\"default-src 'none'\"><title>control</title></head><body><img src=\"http://127.0.0.1:9/x.png\"></body></html>");
        Browser controlRun = browse(chromium, out, control, "--dump-dom");
        if (controlRun.console().isEmpty()) {
            fail("Chromium logged no console message for a page whose fetch its policy blocks: the console check would be blind\n"
                    + controlRun.stderr());
        }

        List<String> cmd = new ArrayList<>();
        cmd.add(Paths.get(System.getProperty("java.home"), "bin", "java").toString());
        cmd.add("-Xmx64m");
        if (Runtime.version().feature() >= 22) cmd.add("--enable-native-access=ALL-UNNAMED");
        cmd.addAll(List.of("-agentpath:" + lib, "-javaagent:" + agentJar + "=html=" + page, "-cp", classPath,
                "browser.Workload", "3500"));
        Process jvm = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        ByteArrayOutputStream transcript = new ByteArrayOutputStream();
        Thread reader = new Thread(() -> copy(jvm.getInputStream(), transcript));
        reader.start();
        // Halfway through the run the page is there already, and live.
        Thread.sleep(2000);
        String live = Files.exists(page) ? Files.readString(page) : null;
        if (live == null) {
            problems.add("no page while the JVM runs");
        } else if (!live.contains(REFRESH)) {
            problems.add("the page written while the JVM runs does not reload itself");
        }
        if (!jvm.waitFor(60, TimeUnit.SECONDS)) {
            jvm.destroyForcibly();
            problems.add("the JVM did not end");
        }
        reader.join();
        String jvmOut = transcript.toString(StandardCharsets.UTF_8);
        if (jvm.exitValue() != 0 || !jvmOut.contains("workload: done")) problems.add("the workload did not run to its end");
        if (jvmOut.contains("jvmprof-agent: report")) problems.add("html= alone printed a report");
        if (!Files.exists(page)) fail("no page at exit\n" + jvmOut);
        String html = Files.readString(page);
        if (html.contains(REFRESH)) problems.add("the page written at exit still reloads itself");
        try (Stream<Path> files = Files.list(out)) {
            files.filter(f -> f.getFileName().toString().endsWith(".tmp"))
                    .forEach(f -> problems.add("a temporary file is left behind: " + f));
        }

        Browser shot = browse(chromium, out, page, "--screenshot=" + screenshot, "--window-size=1280,1200");
        if (!shot.console().isEmpty()) problems.add("console messages while loading the page: " + shot.console());
        if (shot.exit() != 0 || !isPng(screenshot)) problems.add("no screenshot (exit " + shot.exit() + ")\n" + shot.stderr());

        Browser dom = browse(chromium, out, page, "--dump-dom");
        if (!dom.console().isEmpty()) problems.add("console messages while loading the page: " + dom.console());
        checkSeries(dom.stdout());

        System.out.println("page: " + page);
        System.out.println("screenshot: " + screenshot);
        if (!problems.isEmpty()) fail(String.join("\n  ", problems) + "\n--- JVM\n" + jvmOut);
        System.out.println("PASS [browser] a series for each of " + String.join(", ", ENABLED));
    }

    /** One element per enabled statistic with points or samples in it, none for a statistic that is off. */
    private void checkSeries(String dom) {
        for (String name : ENABLED) {
            Matcher m = Pattern.compile("<g class=\"series\" id=\"series-" + name + "\" data-(?:points|samples)=\"(\\d+)\"")
                    .matcher(dom);
            if (!m.find()) {
                problems.add("the page has no series for " + name);
            } else if (Long.parseLong(m.group(1)) == 0) {
                problems.add("the series of " + name + " is empty: " + m.group());
            }
        }
        for (String name : OFF) {
            if (dom.contains("id=\"series-" + name + "\"")) problems.add("a series for " + name + ", which is off");
            if (!dom.contains("<tr id=\"row-" + name + "\" class=\"off\">")) problems.add("the table does not show " + name + " as off");
        }
    }

    /** What one headless Chromium run printed; console holds the messages the page logged. */
    record Browser(int exit, String stdout, String stderr, List<String> console) {}

    private static Browser browse(String chromium, Path out, Path page, String... action) throws Exception {
        Path profile = Files.createTempDirectory(out, "chromium-profile-");
        List<String> cmd = new ArrayList<>(List.of(chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0"));
        // Chromium refuses to start as root with its sandbox on; nobody else needs it off.
        if (isRoot()) cmd.add("--no-sandbox");
        cmd.addAll(List.of(action));
        cmd.add(page.toUri().toString());
        Process p = new ProcessBuilder(cmd).start();
        ByteArrayOutputStream stdout = new ByteArrayOutputStream();
        ByteArrayOutputStream stderr = new ByteArrayOutputStream();
        Thread a = new Thread(() -> copy(p.getInputStream(), stdout));
        Thread b = new Thread(() -> copy(p.getErrorStream(), stderr));
        a.start();
        b.start();
        if (!p.waitFor(90, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            p.waitFor();
        }
        a.join();
        b.join();
        deleteTree(profile);
        String err = stderr.toString(StandardCharsets.UTF_8);
        List<String> console = new ArrayList<>();
        for (String line : err.split("\n")) {
            // Chromium logs what a page writes to its console, and its policy violations, as CONSOLE lines.
            if (line.contains(":CONSOLE")) console.add(line);
        }
        return new Browser(p.exitValue(), stdout.toString(StandardCharsets.UTF_8), err, console);
    }

    private static boolean isRoot() throws IOException {
        return ((Integer) Files.getAttribute(Paths.get("/proc/self"), "unix:uid")) == 0;
    }

    private static boolean isPng(Path file) throws IOException {
        if (!Files.exists(file) || Files.size(file) < 1000) return false;
        byte[] head = new byte[4];
        try (InputStream in = Files.newInputStream(file)) {
            return in.read(head) == 4 && head[0] == (byte) 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G';
        }
    }

    private static void copy(InputStream in, ByteArrayOutputStream out) {
        try {
            in.transferTo(out);
        } catch (IOException e) {
            // The process is gone; what was read is kept.
        }
    }

    private static void deleteTree(Path dir) throws IOException {
        try (Stream<Path> files = Files.walk(dir)) {
            for (Path f : (Iterable<Path>) files.sorted(Comparator.reverseOrder())::iterator) Files.deleteIfExists(f);
        }
    }

    private static void fail(String text) {
        System.err.println("FAIL [browser] " + text);
        System.exit(1);
    }
}
