package driver;

import java.nio.file.Files;
import java.nio.file.Path;
import launcher.Check;
import launcher.Suite;

/** The Prometheus suite's tests, by name; each exits with its verdict (77: skipped). */
public final class Main {
    private Main() {}

    public static void main(String[] args) throws Exception {
        Check check = new Check("prometheus " + args[0]);
        new Suite()
            .test("two-jvms-scraped-by-prometheus-hold-their-own-counts", () -> ScrapeTest.run(check, tool("jvmprof.test.prometheus")))
            .test("native-histograms-hold-the-jvms-quantiles-and-collector-counts",
                    () -> NativeHistogramTest.run(check, tool("jvmprof.test.prometheus")))
            .test("promtool-finds-the-exposition-clean", () -> LintTest.run(check, tool("jvmprof.test.promtool")))
            .test("bad-input-gets-its-status-or-is-cut-off", () -> BadInputTest.run(check))
            .test("listens-where-told-and-survives-an-address-it-cannot-have", () -> AddressTest.run(check))
            .test("a-scrape-is-answered-beside-slow-silent-and-idle-clients", () -> HostileClientsTest.run(check))
            .run(args);
        check.exit();
    }

    // Prometheus comes from Debian's package; without it the test says so and is skipped.
    private static Path tool(String property) {
        Path tool = Path.of(System.getProperty(property));
        if (!Files.isExecutable(tool)) Check.skip(tool + " is not installed (Debian's prometheus package; scripts/install-deps.sh)");
        return tool;
    }
}
