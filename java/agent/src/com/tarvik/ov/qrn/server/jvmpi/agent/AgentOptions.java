package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Statistic;
import java.net.InetAddress;
import java.net.UnknownHostException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Collections;
import java.util.EnumSet;
import java.util.HashSet;
import java.util.Locale;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The companion's options, {@code -javaagent:jvmprof-agent.jar=OPTION,OPTION,...}:
 * {@code stats=LIST}, {@code debug[=on|off]}, {@code report=INTERVAL|off},
 * {@code format=line|table}, {@code prometheus=[HOST:]PORT|off} and {@code html=FILE|off}. A
 * {@code %p} in a file name stands for the process id, as in {@code -Xlog}.
 *
 * @param statistics   the statistics to switch on
 * @param debug        the agent's trace texts on standard output
 * @param reportMillis milliseconds between reports; 0 for none
 * @param format       how the report looks
 * @param prometheus   where to serve /metrics; null for no endpoint
 * @param html         the page to keep written, as an absolute path; null for none
 */
record AgentOptions(Set<Statistic> statistics, boolean debug, long reportMillis, Format format, Address prometheus,
        Path html) {
    static final String SUMMARY =
            "stats=LIST, debug[=on|off], report=INTERVAL|off, format=line|table, prometheus=[HOST:]PORT|off,"
                    + " html=FILE|off";

    /** What a JVM given no options runs: the statistics that a JVM event feeds, and no output. */
    static final AgentOptions DEFAULTS = new AgentOptions(Names.withEventSource(), false, 0, Format.LINE, null, null);

    /** How often the page is written, whatever the report's interval: fresh enough to watch. */
    static final long HTML_MILLIS = 1000;

    /** How the periodic report looks. */
    enum Format { LINE, TABLE }

    /** A host (name or address; loopback unless the option names another) and a port, 0 for any free one. */
    record Address(String host, int port) {
        @Override
        public String toString() {
            return (host.indexOf(':') >= 0 ? "[" + host + "]" : host) + ":" + port;
        }
    }

    AgentOptions {
        // A copy in identifier order, which the record's users cannot change.
        Set<Statistic> copy = EnumSet.noneOf(Statistic.class);
        copy.addAll(statistics);
        statistics = Collections.unmodifiableSet(copy);
    }

    /** A rejected option; the message names it and says what is accepted. */
    static final class BadOption extends Exception {
        private static final long serialVersionUID = 1L;

        BadOption(String message) {
            super(message);
        }
    }

    private static final Pattern INTERVAL = Pattern.compile("(\\d{1,9})(ms|s|m)?");

    /** Parses the text after the jar's '='; null or empty gives the defaults. */
    static AgentOptions parse(String text) throws BadOption {
        return parse(text, DEFAULTS);
    }

    /** Parses options that change {@code base}: what they do not name stays as it is there. */
    static AgentOptions parse(String text, AgentOptions base) throws BadOption {
        Set<Statistic> stats = base.statistics();
        boolean debug = base.debug();
        long report = base.reportMillis();
        Format format = base.format();
        Address prometheus = base.prometheus();
        Path html = base.html();
        Set<String> seen = new HashSet<>();
        for (String option : (text == null ? "" : text).split(",", -1)) {
            if (option.isBlank()) continue;  // tolerates a stray or trailing comma
            int eq = option.indexOf('=');
            String name = (eq < 0 ? option : option.substring(0, eq)).trim().toLowerCase(Locale.ROOT);
            String value = eq < 0 ? null : option.substring(eq + 1).trim();
            if (!seen.add(name)) {
                throw new BadOption("option \"" + name + "\" is given twice; give each of " + SUMMARY + " at most once");
            }
            switch (name) {
                case "stats" -> stats = statistics(option, value);
                case "debug" -> debug = value == null || onOff(option, value);
                case "report" -> report = interval(option, value);
                case "format" -> format = format(option, value);
                case "prometheus" -> prometheus = isOff(value) ? null : address(option, value);
                case "html" -> html = isOff(value) ? null : page(option, withPid(value));
                default -> throw new BadOption("unknown option \"" + option.trim() + "\"; the options are " + SUMMARY);
            }
        }
        return new AgentOptions(stats, debug, report, format, prometheus, html);
    }

    private static boolean isOff(String value) {
        return value != null && value.equalsIgnoreCase("off");
    }

    /** %p is the process id, as in -Xlog's file names, so that JVMs sharing the option write apart. */
    static String withPid(String value) {
        return value == null ? null : value.replace("%p", Long.toString(ProcessHandle.current().pid()));
    }

    private static Set<Statistic> statistics(String option, String value) throws BadOption {
        if (value == null) throw bad(option, "stats takes " + Names.LIST_HELP);
        try {
            return Names.parseList(value);
        } catch (IllegalArgumentException e) {
            throw bad(option, e.getMessage());
        }
    }

    private static boolean onOff(String option, String value) throws BadOption {
        return switch (value.toLowerCase(Locale.ROOT)) {
            case "on" -> true;
            case "off" -> false;
            default -> throw bad(option, "debug is on or off (debug alone: on)");
        };
    }

    private static long interval(String option, String value) throws BadOption {
        String accepted = "report is a positive whole number with the unit ms, s or m (500ms, 10s, 1m; no unit: seconds), or off";
        if (value == null) throw bad(option, accepted);
        if (value.equalsIgnoreCase("off")) return 0;
        Matcher m = INTERVAL.matcher(value.toLowerCase(Locale.ROOT));
        if (!m.matches()) throw bad(option, accepted);
        long n = Long.parseLong(m.group(1));
        long millis = switch (m.group(2) == null ? "s" : m.group(2)) {
            case "ms" -> n;
            case "s" -> n * 1000;
            default -> n * 60_000;
        };
        if (millis <= 0) throw bad(option, accepted);
        return millis;
    }

    /** Milliseconds between the page's rewrites, its own period apart from the report's; 0 for no page. */
    long pageMillis() {
        return html != null ? HTML_MILLIS : 0;
    }

    private static Path page(String option, String value) throws BadOption {
        String accepted = "html is the file to write the page to, in a folder that exists";
        if (value == null || value.isEmpty()) throw bad(option, accepted);
        Path file;
        try {
            file = Paths.get(value).toAbsolutePath();
        } catch (InvalidPathException e) {
            throw bad(option, accepted);
        }
        if (Files.isDirectory(file)) {
            throw bad(option, "html names the folder " + file + ", not a file; give the file to write the page to, such as "
                    + file.resolve("jvmprof.html"));
        }
        if (!Files.isDirectory(file.getParent())) {
            throw bad(option, accepted + "; the folder " + file.getParent() + " does not exist");
        }
        return file;
    }

    private static Format format(String option, String value) throws BadOption {
        for (Format f : Format.values()) {
            if (f.name().equalsIgnoreCase(value)) return f;
        }
        throw bad(option, "format is line or table");
    }

    private static final Pattern ADDRESS = Pattern.compile("(?:(\\[[^\\[\\]]*\\]|[^:\\[\\]]+):)?(\\d{1,5})");
    private static final Pattern DOTTED_QUAD = Pattern.compile("(?:(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)\\.){3}(?:25[0-5]|2[0-4]\\d|1\\d\\d|[1-9]?\\d)");
    private static final Pattern IPV6 = Pattern.compile("[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*");
    private static final Pattern HOST_NAME = Pattern.compile("(?=.*[A-Za-z])[A-Za-z0-9](?:[A-Za-z0-9.-]{0,251}[A-Za-z0-9])?");
    static final String ADDRESS_FORMS = "prometheus is [HOST:]PORT with a port from 0 to 65535 (9400 listens on 127.0.0.1:9400);"
            + " HOST is a host name, an IPv4 address in four decimal parts or an IPv6 address in brackets"
            + " (localhost:9400, 192.0.2.7:9400, [::1]:9400); every interface only as 0.0.0.0:PORT or [::]:PORT";

    /**
     * Only the form is checked here; whether the address can be had is the endpoint's to find
     * out. A shorthand the resolver would widen to every interface ({@code 0}, {@code [0]},
     * {@code [::0]}, {@code 0.0}) or read in octal ({@code 010.0.0.1}) is refused: every
     * interface must be asked for in plain words.
     */
    private static Address address(String option, String value) throws BadOption {
        Matcher m = value == null ? null : ADDRESS.matcher(value);
        if (m == null || !m.matches()) throw bad(option, ADDRESS_FORMS);
        int port = Integer.parseInt(m.group(2));
        if (port > 65535) throw bad(option, ADDRESS_FORMS);
        String host = m.group(1) == null ? "127.0.0.1" : m.group(1);
        if (host.startsWith("[")) {
            host = host.substring(1, host.length() - 1);
            InetAddress literal = ipv6(host);
            if (literal == null || (literal.isAnyLocalAddress() && !host.equals("::"))) {
                throw bad(option, ADDRESS_FORMS);
            }
        } else if (host.matches("[0-9.]+")) {
            if (!DOTTED_QUAD.matcher(host).matches()) throw bad(option, ADDRESS_FORMS);
        } else if (!HOST_NAME.matcher(host).matches()) {
            throw bad(option, ADDRESS_FORMS);
        }
        return new Address(host, port);
    }

    // An IPv6 literal is parsed without a name lookup; null when it is none.
    private static InetAddress ipv6(String literal) {
        if (!IPV6.matcher(literal).matches()) return null;
        try {
            return InetAddress.getByName("[" + literal + "]");
        } catch (UnknownHostException e) {
            return null;
        }
    }

    private static BadOption bad(String option, String accepted) {
        return new BadOption("bad option \"" + option.trim() + "\": " + accepted);
    }
}
