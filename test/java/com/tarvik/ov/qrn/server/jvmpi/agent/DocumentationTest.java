package com.tarvik.ov.qrn.server.jvmpi.agent;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.tarvik.ov.qrn.server.jvmpi.Category;
import com.tarvik.ov.qrn.server.jvmpi.ContendedClasses;
import com.tarvik.ov.qrn.server.jvmpi.Distribution;
import com.tarvik.ov.qrn.server.jvmpi.PauseKind;
import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import com.tarvik.ov.qrn.server.jvmpi.StatData;
import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.time.Instant;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumMap;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;

/**
 * The README, docs/ and the manual page against what the code accepts and serves: the statistics
 * (their names as the exposition serves them), the stats= keywords, the options (as the parser's
 * own error text lists them), the Prometheus families (a rendered exposition of every statistic)
 * and the MXBean's attributes and operations (its MBeanInfo, as the companion registers it). Each list is checked both ways: what
 * the code has must be documented, and what the pages name must exist.
 */
class DocumentationTest {
    static final Path SOURCE = Path.of(System.getProperty("jvmprof.source.dir", "jvmprof.source.dir-not-set"));

    static String read(String relative) throws IOException {
        Path file = SOURCE.resolve(relative);
        assertTrue(Files.isRegularFile(file), file + " is missing (the test needs -Djvmprof.source.dir)");
        return Files.readString(file);
    }

    /** The lines from the one that starts with {@code first} up to, not including, the next that starts with {@code end}. */
    static String between(String text, String first, String end) {
        int from = text.indexOf(first);
        assertTrue(from >= 0, "no \"" + first + "\"");
        int to = text.indexOf("\n" + end, from + first.length());
        return text.substring(from, to < 0 ? text.length() : to + 1);
    }

    static Set<String> all(Pattern p, String text) {
        Set<String> found = new LinkedHashSet<>();
        for (Matcher m = p.matcher(text); m.find(); ) found.add(m.group(1));
        return found;
    }

    static AgentOptions parses(String options) {
        try {
            return AgentOptions.parse(options);
        } catch (AgentOptions.BadOption e) {
            return fail("documented, but refused: " + e.getMessage());
        }
    }

    /** A snapshot holding every statistic, with samples in each time statistic and one contended class. */
    static Snapshot everything() {
        Map<Statistic, Long> counters = new EnumMap<>(Statistic.class);
        Map<Statistic, StatData> times = new EnumMap<>(Statistic.class);
        Map<Statistic, Distribution> distributions = new EnumMap<>(Statistic.class);
        Map<Statistic, ContendedClasses> tables = new EnumMap<>(Statistic.class);
        for (Statistic s : Statistic.values()) {
            switch (s.kind()) {
                case COUNTER -> counters.put(s, 1L);
                case TIME -> {
                    times.put(s, new StatData(1, 1, 1, 1, 1));
                    distributions.put(s, Distribution.fromSamples(1_000));
                }
                case TABLE -> tables.put(s, new ContendedClasses(List.of(new ContendedClasses.Entry("com.example.Cache", 1, 1, 1)),
                        new ContendedClasses.Entry(ContendedClasses.OTHERS, 0, 0, 0)));
            }
        }
        return new Snapshot(Instant.EPOCH, Duration.ofSeconds(1), counters, times, distributions,
                Map.of(PauseKind.UNNAMED, distributions.get(Statistic.GC_DURATION)), tables);
    }

    static final String EXPOSITION = PrometheusText.render(everything(), PrometheusModel.Identity.ofThisJvm("test"));

    /** Every statistic's name, as the exposition's jvmprof_statistic_enabled series names them, in identifier order. */
    static List<String> statisticNames() {
        List<String> names = new ArrayList<>(all(Pattern.compile("jvmprof_statistic_enabled\\{statistic=\"(\\w+)\"}"), EXPOSITION));
        assertEquals(Statistic.values().length, names.size(), "one enabled series per statistic");
        return names;
    }

    /** The one statistic that stats=NAME switches on. */
    static Statistic statistic(String name) {
        Set<Statistic> s = parses("stats=" + name).statistics();
        assertEquals(1, s.size(), "stats=" + name + " names " + s);
        return s.iterator().next();
    }

    /** The keywords that stats= takes besides identifiers and names: the categories, all and none. */
    static List<String> keywords() {
        List<String> k = new ArrayList<>();
        for (Category c : Category.values()) k.add(c.name().toLowerCase(Locale.ROOT));
        k.add("all");
        k.add("none");
        for (String word : k) parses("stats=" + word);
        return k;
    }

    @Test
    void everyStatisticIsInTheTablesTheStatsListsAndTheMXBean() throws IOException {
        String tables = read("docs/statistics.md") + read("docs/contention.md") + read("docs/jvm-cpu.md")
                + read("docs/safepoints.md");
        String readmeStats = between(read("README.md"), "| `stats=LIST`", "|");
        String manual = read("packaging/jvmprof.1.in");
        String manualStats = between(manual, ".BI stats= list", ".TP");
        String mxbean = between(read("docs/companion.md"), "## The MXBean", "## ");
        Set<String> attributes = attributes();
        List<String> missing = new ArrayList<>();
        for (String name : statisticNames()) {
            Statistic s = statistic(name);
            if (!Pattern.compile("(?m)^\\| " + s.id() + " \\|.*`" + name + "`").matcher(tables).find()) {
                missing.add(name + " (" + s.id() + "): no row in docs/statistics.md, docs/contention.md, docs/jvm-cpu.md or"
                        + " docs/safepoints.md");
            }
            if (!readmeStats.contains("`" + name + "`")) missing.add(name + ": not in the README's stats= row");
            if (!Pattern.compile("(?m)^\\.BR? " + name + "\\b").matcher(manualStats).find()) {
                missing.add(name + ": not in the manual page's stats=");
            }
            if (!attributes.contains(name)) missing.add(name + ": no MXBean attribute of that name");
            if (!mxbean.contains("`" + name + "`")) missing.add(name + ": not among docs/companion.md's MXBean attributes");
        }
        for (String word : keywords()) {
            if (!readmeStats.contains("`" + word + "`")) missing.add("stats keyword " + word + ": not in the README");
            if (!Pattern.compile("(?m)^\\.BR? " + word + "\\b").matcher(manualStats).find()) {
                missing.add("stats keyword " + word + ": not in the manual page");
            }
        }
        int first = Statistic.values()[0].id();
        int last = Statistic.values()[Statistic.values().length - 1].id();
        if (!readmeStats.contains("identifiers `" + first + "`–`" + last + "`")) {
            missing.add("the README's stats= row does not give the identifiers " + first + " to " + last);
        }
        if (!manualStats.contains("identifiers " + first + " to " + last)) {
            missing.add("the manual page's stats= does not give the identifiers " + first + " to " + last);
        }
        assertEquals(List.of(), missing);

        // The other way: every id row of the tables is a statistic of that id and name, and every word
        // the stats= lists show is accepted.
        Matcher row = Pattern.compile("(?m)^\\| (\\d+) \\|[^\\n]*?`(\\w+)`").matcher(tables);
        int rows = 0;
        while (row.find()) {
            rows++;
            assertEquals(Integer.parseInt(row.group(1)), statistic(row.group(2)).id(), row.group());
        }
        assertEquals(Statistic.values().length, rows, "one table row per statistic");
        for (String word : all(Pattern.compile("`([A-Za-z0-9]+)`"), readmeStats.substring(readmeStats.indexOf('|', 2)))) {
            parses("stats=" + word);
        }
        for (String word : all(Pattern.compile("(?m)^\\.BR? ([A-Za-z0-9]+)"), manualStats)) parses("stats=" + word);
    }

    /** The options as the parser's error for an unknown one lists them: stats=LIST, debug[=on|off], ... */
    static List<String> optionForms() {
        try {
            AgentOptions.parse("no-such-option");
            return fail("an unknown option was accepted");
        } catch (AgentOptions.BadOption e) {
            String list = e.getMessage().substring(e.getMessage().indexOf("the options are ") + "the options are ".length());
            return Arrays.stream(list.split(", ")).map(String::trim).toList();
        }
    }

    static String optionName(String form) {
        return form.split("[=\\[]", 2)[0];
    }

    /** The literal values a form names, such as on and off in debug[=on|off]; placeholders are upper case. */
    static List<String> literals(String form) {
        int eq = form.indexOf('=');
        if (eq < 0) return List.of();
        return Arrays.stream(form.substring(eq + 1).replaceAll("[\\[\\]]", "").split("\\|"))
                .filter(v -> v.matches("[a-z]+")).toList();
    }

    @Test
    void theOptionsAreTheParsersOptionsWithTheValuesItTakes() throws IOException {
        List<String> forms = optionForms();
        assertTrue(forms.size() >= 6, "the options: " + forms);
        // The README's table: one row per option, in the parser's order and form.
        String table = between(read("README.md"), "| option | meaning | default |", "\n");
        List<String> rows = all(Pattern.compile("(?m)^\\| `([^`]+)` \\|"), table).stream().map(f -> f.replace("\\|", "|")).toList();
        assertEquals(forms, rows, "the README's options table");
        // The manual page: one entry per option, each naming every literal value the option takes.
        String manual = between(read("packaging/jvmprof.1.in"), "are those of", ".SH ");
        Map<String, String> entries = new java.util.LinkedHashMap<>();
        for (Matcher m = Pattern.compile("\\.TP\\n\\.B[IR]? (\\w+)([^\\n]*)").matcher(manual); m.find(); ) {
            entries.put(m.group(1), m.group(2));
        }
        assertEquals(forms.stream().map(DocumentationTest::optionName).toList(), List.copyOf(entries.keySet()),
                "the manual page's options");
        // jvmprof --help.
        String help = read("packaging/jvmprof.in");
        for (String form : forms) {
            assertTrue(help.contains(form), "jvmprof --help lacks " + form);
            for (String value : literals(form)) {
                String name = optionName(form);
                assertTrue(Pattern.compile("(?<![a-z])" + value + "(?![a-z])").matcher(entries.get(name)).find(),
                        "the manual page's " + name + " lacks " + value);
                parses(name + "=" + value);
            }
        }
    }

    /** The family names of a rendered exposition with every statistic, in order. */
    static Set<String> families() {
        Set<String> f = all(Pattern.compile("(?m)^# TYPE (\\w+) "), EXPOSITION);
        assertTrue(f.contains("jvmprof_info") && f.contains("jvmprof_statistic_enabled"), "families: " + f);
        return f;
    }

    @Test
    void thePrometheusFamiliesAreTheServedOnes() throws IOException {
        Set<String> served = families();
        String fleet = read("docs/fleet.md");
        String table = between(fleet, "| family | type | statistic |", "\n");
        List<String> missing = new ArrayList<>();
        for (String family : served) {
            if (!Pattern.compile("`" + family + "[`{]").matcher(table).find()) missing.add(family);
        }
        assertEquals(List.of(), missing, "served families not in docs/fleet.md's table");

        // Every family name in the pages is served; build names (CMake functions and targets) are not families.
        Set<String> buildNames = new TreeSet<>(all(Pattern.compile("\\b(jvmprof_\\w+)"), read("CMakeLists.txt")));
        for (String folder : List.of("cmake", "src", "java", "test", "bench", "fuzz", "packaging")) {
            try (Stream<Path> files = Files.walk(SOURCE.resolve(folder))) {
                for (Path p : files.filter(p -> p.getFileName().toString().equals("CMakeLists.txt")
                        || p.getFileName().toString().endsWith(".cmake")).toList()) {
                    buildNames.addAll(all(Pattern.compile("\\b(jvmprof_\\w+)"), Files.readString(p)));
                }
            }
        }
        Pattern mention = Pattern.compile("(?<![:\\w])(jvmprof_[a-z0-9_]*[a-z0-9])(?![:\\w])");
        Set<String> unknown = new TreeSet<>();
        for (String page : pages()) {
            for (String name : all(mention, read(page))) {
                String family = name.replaceAll("_(bucket|sum|count)$", "");
                if (!served.contains(family) && !served.contains(name) && !buildNames.contains(name)) unknown.add(page + ": " + name);
            }
        }
        assertEquals(Set.of(), unknown, "named in the pages, but not served");
    }

    static List<String> pages() throws IOException {
        List<String> pages = new ArrayList<>(List.of("README.md", "packaging/jvmprof.1.in"));
        try (Stream<Path> docs = Files.list(SOURCE.resolve("docs"))) {
            docs.map(p -> "docs/" + p.getFileName()).filter(p -> p.endsWith(".md")).sorted().forEach(pages::add);
        }
        return pages;
    }

    /** The MXBean's attributes, as the bean the companion registers describes them. */
    static Set<String> attributes() {
        Set<String> a = new TreeSet<>();
        for (javax.management.MBeanAttributeInfo info : mbeanInfo().getAttributes()) a.add(info.getName());
        return a;
    }

    // The companion's MXBean as it registers it: the statistics' attributes from the table beside
    // the interface's own. Nothing is read from it, so it needs no agent.
    private static javax.management.MBeanInfo mbeanInfo() {
        javax.management.StandardMBean rest =
                new DescribedMXBean<>(new JvmProfilerBean(new AgentControl()), JvmProfilerMXBean.class);
        return new StatisticsMXBean(rest, s -> null).getMBeanInfo();
    }

    @Test
    void theMXBeansAttributesAndOperationsAreTheInterfaces() throws IOException {
        String section = between(read("docs/companion.md"), "## The MXBean", "## ");
        // The bullets list the attributes and operations.
        String bullets = Arrays.stream(section.split("\n\n")).filter(p -> p.startsWith("- ")).collect(Collectors.joining("\n"));
        assertFalse(bullets.isEmpty(), "no list of attributes in docs/companion.md");
        Set<String> attributes = attributes();
        Set<String> operations = new TreeSet<>();
        for (javax.management.MBeanOperationInfo o : mbeanInfo().getOperations()) operations.add(o.getName());
        List<String> missing = new ArrayList<>();
        for (String a : attributes) if (!bullets.contains("`" + a + "`")) missing.add(a);
        for (String o : operations) if (!bullets.contains("`" + o + "(")) missing.add(o + "()");
        assertEquals(List.of(), missing, "not in docs/companion.md's MXBean list");
        Set<String> named = all(Pattern.compile("`([A-Z][A-Za-z]+)`"), bullets);
        named.removeAll(attributes);
        assertEquals(Set.of(), named, "in docs/companion.md's MXBean list, but no attribute");
        Set<String> calls = all(Pattern.compile("`([a-z]\\w*)\\("), bullets);
        calls.removeAll(operations);
        assertEquals(Set.of(), calls, "in docs/companion.md's MXBean list, but no operation");
    }
}
