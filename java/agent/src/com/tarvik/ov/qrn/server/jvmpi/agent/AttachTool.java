package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.sun.tools.attach.AgentInitializationException;
import com.sun.tools.attach.AgentLoadException;
import com.sun.tools.attach.AttachNotSupportedException;
import com.sun.tools.attach.VirtualMachine;
import java.io.IOException;
import java.io.PrintStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Properties;
import java.util.Set;
import java.util.jar.JarFile;
import java.util.jar.Manifest;

/**
 * {@code java -jar jvmprof-agent.jar attach [--agent PATH] PID [OPTIONS]}: starts the profiler in
 * a running JVM. It loads the native agent (the library beside this jar in the installed or the
 * build layout, or PATH) unless the JVM has it already, then this jar as the companion with
 * OPTIONS, and prints what is now on. Everything it can check in /proc it checks before it
 * touches the JVM, so that a mistake gives one clear line and leaves the process alone.
 */
public final class AttachTool {
    /** What the native agent, loaded again, hands on to the running companion. */
    static final String COMPANION_OPTIONS = "companion=";

    static final String USAGE = "usage: java -jar jvmprof-agent.jar attach [--agent PATH] PID [OPTIONS]"
            + "  (OPTIONS as for -javaagent: " + AgentOptions.SUMMARY + ")";
    static final String LIBRARY = "libJvmProfAgent.so";
    /** The manifest attribute that names the library's installed folder under the prefix. */
    static final String LIBRARY_DIR_ATTRIBUTE = "JvmProf-Library-Dir";

    /** Exit statuses. */
    static final int OK = 0;
    static final int FAILED = 1;
    static final int USAGE_ERROR = 2;

    private AttachTool() {}

    public static void main(String[] args) {
        System.exit(run(args, System.out, System.err));
    }

    /** A refusal: the text after the prefix, and the exit status. */
    static final class Refused extends Exception {
        private static final long serialVersionUID = 1L;
        final int status;

        Refused(int status, String message) {
            super(message);
            this.status = status;
        }
    }

    static int run(String[] args, PrintStream out, PrintStream err) {
        List<String> words = Arrays.asList(args);
        if (words.contains("--help") || words.contains("-h")) {
            out.println(USAGE);
            out.println("LIST is " + Names.LIST_HELP);
            return OK;
        }
        try {
            out.println(Companion.PREFIX + attach(args, err));
            return OK;
        } catch (Refused e) {
            err.println(Companion.PREFIX + e.getMessage());
            return e.status;
        } catch (NoClassDefFoundError e) {
            err.println(Companion.PREFIX + "this Java runtime has no attach API (module jdk.attach): run the tool"
                    + " with the java of a JDK (" + e.getMessage() + ")");
            return FAILED;
        }
    }

    private static String attach(String[] args, PrintStream err) throws Refused {
        List<String> rest = new ArrayList<>(Arrays.asList(args));
        if (rest.isEmpty() || !rest.remove(0).equals("attach")) throw new Refused(USAGE_ERROR, USAGE);
        Path named = null;
        int flag = rest.indexOf("--agent");
        if (flag >= 0) {
            if (flag + 1 >= rest.size()) throw new Refused(USAGE_ERROR, "--agent needs a path; " + USAGE);
            named = Path.of(rest.get(flag + 1)).toAbsolutePath().normalize();
            rest.subList(flag, flag + 2).clear();
        }
        if (rest.isEmpty() || rest.size() > 2) throw new Refused(USAGE_ERROR, USAGE);
        long pid = parsePid(rest.get(0));
        String options = rest.size() == 2 ? rest.get(1) : "";
        AgentOptions asked;
        try {
            asked = AgentOptions.parse(options);  // checked here, so that a typo leaves the JVM untouched
        } catch (AgentOptions.BadOption e) {
            throw new Refused(USAGE_ERROR, e.getMessage() + "; nothing was attached");
        }
        if (named != null && !Files.isRegularFile(named)) {
            throw new Refused(FAILED, "the native agent " + named + " does not exist");
        }
        Path jar = ownJar();
        Target target = Target.read(pid, err);
        int limit = target.argumentLimit();
        int length = (jar + "=" + options).getBytes(StandardCharsets.UTF_8).length;
        if (length > limit) {
            String whose = target.feature() >= 25 ? "process " + pid + " runs JDK " + target.feature() + ", but this tool"
                    + " runs on JDK " + Runtime.version().feature() + ", whose attach" : "process " + pid + " runs JDK "
                    + target.feature() + ", whose attach";
            throw new Refused(USAGE_ERROR, whose + " mechanism takes at most " + limit + " bytes for the companion's path, '=' and its options,"
                    + " and these are " + length + "; give fewer options at a time (an attach changes only the"
                    + " options it names) or a shorter path; nothing was attached");
        }
        Path library = named != null ? named : besideJar(jar, installedLibraryDir(jar));
        if (target.mappedAgent() == null && !Files.isRegularFile(library)) {
            throw new Refused(FAILED, "the native agent " + library + " does not exist (looked beside " + jar
                    + "; name the library with --agent PATH)");
        }
        if (target.mappedAgent() == null) {
            if (asked.prometheus() != null) portFree(pid, asked.prometheus());
            pageWritable(pid, options);
        }
        VirtualMachine vm;
        try {
            vm = VirtualMachine.attach(Long.toString(pid));
        } catch (AttachNotSupportedException | IOException e) {
            String why = e.getMessage() != null && e.getMessage().contains("does not support the attach mechanism")
                    ? Target.disabledText() : e.getMessage();
            throw new Refused(FAILED, "cannot attach to process " + pid + ": " + why);
        }
        try {
            if (shuttingDown(vm)) {
                throw new Refused(FAILED, "process " + pid + " is shutting down: nothing was loaded");
            }
            String note = target.dynamicLoadNote();
            if (note != null) err.println(Companion.PREFIX + note);
            List<String> said = new ArrayList<>();
            if (target.mappedAgent() != null) {
                said.add("native agent already loaded (" + target.mappedAgent() + "), not loaded again"
                        + (named != null && !sameFile(named, target.mappedAgent()) ? ", --agent " + named + " ignored" : ""));
            } else {
                load(pid, "the native agent " + library, () -> vm.loadAgentPath(library.toString()));
                said.add("native agent " + library + " started");
            }
            String before = state(vm);
            boolean running = before.startsWith(Companion.STATE_ON) || before.startsWith(Companion.STATE_REFUSED);
            if (running && target.mappedAgent() != null) {
                // Through the loaded library, which hands the options to the running companion: a
                // JDK from 21 on warns at every load of the jar, at a library's first load only.
                load(pid, "the running companion (its options given through the loaded native agent)",
                        () -> vm.loadAgentPath(target.mappedAgent().toString(), COMPANION_OPTIONS + options));
            } else {
                load(pid, "the companion " + jar, () -> vm.loadAgent(jar.toString(), options));
            }
            String state = state(vm);
            if (state.startsWith(Companion.STATE_REFUSED)) {
                throw new Refused(FAILED, "process " + pid + ": " + state.substring(Companion.STATE_REFUSED.length()));
            }
            if (!state.startsWith(Companion.STATE_ON)) {
                throw new Refused(FAILED, "process " + pid + ": " + said.get(0) + ", but the companion is off: "
                        + (state.isEmpty() ? "it left no state (see the process's standard error)"
                                : state.substring(Companion.STATE_OFF.length())));
            }
            String line = state.substring(Companion.STATE_ON.length());
            said.add((running ? "options applied to the running companion: " : "companion started: ") + line);
            if (line.startsWith("profiling none;")) {
                said.add("every statistic is off and no JVM TI event is enabled; a JVM cannot unload an agent,"
                        + " so both stay loaded");
            }
            return "process " + pid + ": " + String.join("; ", said);
        } catch (IOException e) {
            throw new Refused(FAILED, "process " + pid + ": the attach connection failed: " + e.getMessage());
        } finally {
            try {
                vm.detach();
            } catch (IOException e) {
                // The work is done; a detach that fails leaves nothing behind in the target.
            }
        }
    }

    /**
     * At the first attach no companion runs yet, so a port that cannot be bound is held by
     * another process: refused here, before anything is loaded, where this tool shares the
     * target's network (its namespace); elsewhere the companion finds out, after the native
     * agent was loaded. A port of 0 and a host that does not resolve are left to the companion.
     */
    static void portFree(long pid, AgentOptions.Address address) throws Refused {
        try {
            if (address.port() == 0 || !Files.readSymbolicLink(Path.of("/proc/self/ns/net"))
                    .equals(Files.readSymbolicLink(Path.of("/proc", Long.toString(pid), "ns", "net")))) {
                return;
            }
        } catch (IOException | SecurityException e) {
            return;
        }
        java.net.InetSocketAddress bind = new java.net.InetSocketAddress(address.host(), address.port());
        if (bind.isUnresolved()) return;
        try (java.nio.channels.ServerSocketChannel probe = java.nio.channels.ServerSocketChannel.open(
                bind.getAddress() instanceof java.net.Inet6Address ? java.net.StandardProtocolFamily.INET6
                        : java.net.StandardProtocolFamily.INET)) {
            probe.setOption(java.net.StandardSocketOptions.SO_REUSEADDR, true);
            probe.bind(bind);
        } catch (IOException e) {
            throw new Refused(FAILED, "process " + pid + ": no Prometheus endpoint on " + address + " (" + e.getMessage()
                    + "); nothing was attached");
        }
    }

    /**
     * At the first attach, the page's folder is tried as the target would try it, where this
     * tool runs as the target's user (so that what it may write, the target may): a file created
     * and removed at once in the folder, seen through the target's root or working folder. A
     * page it cannot write is refused here, before anything is loaded; elsewhere the companion
     * finds out, after the native agent was loaded.
     */
    static void pageWritable(long pid, String options) throws Refused {
        String raw = null;
        for (String o : options.split(",", -1)) {
            int eq = o.indexOf('=');
            if (eq > 0 && o.substring(0, eq).trim().equalsIgnoreCase("html")) raw = o.substring(eq + 1).trim();
        }
        if (raw == null || raw.isEmpty() || raw.equalsIgnoreCase("off")) return;
        Path proc = Path.of("/proc", Long.toString(pid));
        String value = raw.replace("%p", Long.toString(pid));
        Path seen;
        String inside;
        String shown;
        try {
            if (!effectiveUid(Path.of("/proc/self")).equals(effectiveUid(proc))) return;
            if (value.startsWith("/")) {
                seen = proc.resolve("root").resolve(value.substring(1));
                inside = proc.resolve("root").toString();
                shown = "";
            } else {
                seen = proc.resolve("cwd").resolve(value);
                inside = proc.resolve("cwd").toString();
                shown = Files.readSymbolicLink(proc.resolve("cwd")).toString();
            }
        } catch (IOException | RuntimeException e) {
            return;  // not to be told from here: the companion finds out
        }
        try {
            PageFile.probe(seen);
        } catch (IOException e) {
            // Named as the target names them.
            throw new Refused(FAILED, "process " + pid + ": no page " + seen.toString().replace(inside, shown) + " ("
                    + PageFile.reason(e).replace(inside, shown) + "); nothing was attached");
        }
    }

    private static String effectiveUid(Path proc) throws IOException {
        for (String line : new String(readBounded(proc.resolve("status"), 1 << 16), StandardCharsets.ISO_8859_1).split("\n")) {
            if (line.startsWith("Uid:")) return line.split("\\s+")[2];
        }
        throw new IOException("no Uid line in " + proc.resolve("status"));
    }

    /**
     * Whether a thread of the target runs the JVM's shutdown sequence (its hooks), read from a
     * thread dump before anything is loaded; false where the dump cannot be had, and the companion
     * then refuses by itself. The dump needs the export that the jar's manifest asks for.
     */
    static boolean shuttingDown(VirtualMachine vm) {
        try {
            Object dump = Class.forName("sun.tools.attach.HotSpotVirtualMachine").getMethod("remoteDataDump", Object[].class)
                    .invoke(vm, (Object) new Object[0]);
            return read((java.io.InputStream) dump).contains("at java.lang.Shutdown.");
        } catch (ReflectiveOperationException | IOException | RuntimeException e) {
            return false;
        }
    }

    /** Most bytes of a thread dump read: far more than any dump of a JVM's threads. */
    private static final int MAX_DUMP_BYTES = 64 << 20;

    /**
     * The whole dump. Each read starts at the buffer's beginning: JDK 17's attach stream takes the
     * length it is given for the array's own, so a read at an offset (as readAllBytes makes them)
     * ends it after the first 4,096 bytes, or fails, as JDK 25's does against a JDK 25 target.
     */
    static String read(java.io.InputStream in) throws IOException {
        try (in) {
            java.io.ByteArrayOutputStream all = new java.io.ByteArrayOutputStream(1 << 16);
            byte[] chunk = new byte[8192];
            for (int n; all.size() < MAX_DUMP_BYTES && (n = in.read(chunk, 0, chunk.length)) > 0; ) all.write(chunk, 0, n);
            return all.toString(StandardCharsets.UTF_8);
        }
    }

    private static String state(VirtualMachine vm) throws IOException {
        return vm.getSystemProperties().getProperty(Companion.STATE_PROPERTY, "");
    }

    @FunctionalInterface
    private interface Load {
        void run() throws AgentLoadException, AgentInitializationException, IOException;
    }

    private static void load(long pid, String what, Load load) throws Refused, IOException {
        try {
            load.run();
        } catch (AgentInitializationException e) {
            throw new Refused(FAILED, "process " + pid + ": " + what + " failed to start (" + e.getMessage()
                    + ", return value " + e.returnValue() + "; its reason is on the process's standard output)");
        } catch (AgentLoadException e) {
            throw new Refused(FAILED, "process " + pid + ": the JVM could not load " + what + ": " + e.getMessage());
        }
    }

    private static long parsePid(String text) throws Refused {
        try {
            long pid = Long.parseLong(text);
            if (pid > 0) return pid;
        } catch (NumberFormatException e) {
            // said below
        }
        throw new Refused(USAGE_ERROR, "\"" + text + "\" is not a process id; " + USAGE);
    }

    private static Path ownJar() throws Refused {
        try {
            return Path.of(AttachTool.class.getProtectionDomain().getCodeSource().getLocation().toURI())
                    .toAbsolutePath().normalize();
        } catch (URISyntaxException | RuntimeException e) {
            throw new Refused(FAILED, "cannot tell where jvmprof-agent.jar lies (" + e + ")");
        }
    }

    /**
     * The library in the layout the jar lies in: installed, {@code <prefix>/share/java/} beside
     * {@code <prefix>/<installedDir>/}; in the build tree, {@code java/agent/} beside {@code src/}.
     */
    static Path besideJar(Path jar, String installedDir) {
        Path dir = jar.getParent();
        Path root = dir.getParent() == null || dir.getParent().getParent() == null ? dir : dir.getParent().getParent();
        return root.resolve(dir.endsWith(Path.of("share", "java")) ? installedDir : "src").resolve(LIBRARY);
    }

    private static String installedLibraryDir(Path jar) throws Refused {
        try (JarFile file = new JarFile(jar.toFile())) {
            Manifest manifest = file.getManifest();
            String dir = manifest == null ? null : manifest.getMainAttributes().getValue(LIBRARY_DIR_ATTRIBUTE);
            if (dir == null) {
                throw new Refused(FAILED, jar + " has no " + LIBRARY_DIR_ATTRIBUTE + " in its manifest; name the library"
                        + " with --agent PATH");
            }
            return dir;
        } catch (IOException e) {
            throw new Refused(FAILED, "cannot read the manifest of " + jar + " (" + e + "); name the library with"
                    + " --agent PATH");
        }
    }

    private static boolean sameFile(Path a, Path b) {
        try {
            return Files.isSameFile(a, b);
        } catch (IOException e) {
            return a.equals(b);
        }
    }

    /**
     * What /proc tells of the target before anything is sent to it: whose it is, whether it
     * runs a JVM, which JDK, the JVM options it was given and the agent library it has mapped.
     */
    record Target(long pid, String command, int feature, List<String> jvmOptions, Path mappedAgent, boolean perfData) {

        /** The target as /proc shows it; the fallback to its command line is said on {@code err}. */
        static Target read(long pid, PrintStream err) throws Refused {
            Path proc = Path.of("/proc", Long.toString(pid));
            if (!Files.isDirectory(proc)) throw new Refused(FAILED, "cannot attach to process " + pid + ": there is no such process");
            String command = firstLine(proc.resolve("comm"));
            String maps;
            try {
                maps = Files.readString(proc.resolve("maps"), StandardCharsets.ISO_8859_1);
            } catch (NoSuchFileException e) {
                throw new Refused(FAILED, "cannot attach to process " + pid + ": there is no such process (it has ended)");
            } catch (IOException | SecurityException e) {
                throw new Refused(FAILED, "cannot attach to process " + pid + " (" + command + "): " + owner(proc));
            }
            // A JDK upgraded on disk since the JVM started still runs from the deleted library.
            Path libjvm = mapped(maps, "/libjvm.so");
            if (libjvm == null) {
                Path deleted = mapped(maps, "/libjvm.so" + DELETED);
                String path = deleted == null ? null : deleted.toString();
                libjvm = path == null ? null : Path.of(path.substring(0, path.length() - DELETED.length()));
            }
            if (libjvm == null) {
                throw new Refused(FAILED, "cannot attach to process " + pid + " (" + command + "): it is not a Java"
                        + " virtual machine (it has no libjvm.so mapped)");
            }
            // What the JVM itself recorded of its options and of whether it takes attaches, where
            // it keeps that record; what the launcher was given only where it keeps none.
            Map<String, String> perf = PerfData.of(proc, maps);
            String capabilities = perf == null ? null : perf.get("sun.rt.jvmCapabilities");
            if (capabilities != null && !capabilities.isEmpty()) {
                List<String> options = new ArrayList<>(words(perf.getOrDefault("java.rt.vmArgs", "")));
                // A flags file's lines are kept as +Name, -Name or Name=value.
                for (String f : words(perf.getOrDefault("java.rt.vmFlags", ""))) options.add("-XX:" + f);
                if (capabilities.charAt(0) != '1') {
                    throw new Refused(FAILED, "cannot attach to process " + pid + ": " + disabledText());
                }
                return new Target(pid, command, feature(home(libjvm)), options, agent(maps), true);
            }
            err.println(Companion.PREFIX + "note: process " + pid + " keeps no performance data (it runs with"
                    + " -XX:-UsePerfData or -XX:+PerfDisableSharedMem), so whether attaching is off is read from its"
                    + " command line, its option variables and the files they name");
            List<String> options;
            try {
                options = jvmOptions(proc);
            } catch (IOException e) {
                // Unread, the file might turn attaching off: the attach would signal the JVM into a
                // thread dump and wait 10 s for nothing.
                throw new Refused(FAILED, "cannot attach to process " + pid + ": its options name the file "
                        + e.getMessage() + ", which this tool cannot read, so it cannot tell whether attaching is"
                        + " turned off; start the JVM with -agentpath:<path>/" + LIBRARY
                        + " -javaagent:<path>/jvmprof-agent.jar instead, or make the file readable");
            }
            if (flag(options, "DisableAttachMechanism")) {
                throw new Refused(FAILED, "cannot attach to process " + pid + ": " + disabledText());
            }
            return new Target(pid, command, feature(home(libjvm)), options, agent(maps), false);
        }

        // <home>/lib/server/libjvm.so
        private static Path home(Path libjvm) {
            return libjvm.getParent().getParent().getParent();
        }

        // A library replaced on disk since the JVM loaded it still runs as the agent, and the
        // JVM binds the companion's natives to it: it counts as loaded, never loaded again.
        private static Path agent(String maps) {
            Path agent = mapped(maps, "/" + LIBRARY);
            return agent != null ? agent : mapped(maps, "/" + LIBRARY + DELETED);
        }

        private static final String DELETED = " (deleted)";

        /**
         * The longest argument, in bytes, that the attach protocol spoken takes: 1,024 in the
         * protocol of JDK 17 (a longer one ends the connection: "Premature EOF"), taken to be so up
         * to JDK 24; far longer ones only where both this tool's JDK and the target's are 25 or
         * later, since a JDK 25 target speaks the old protocol, limit and all, to an older tool.
         * The companion's path, '=' and its options travel as one argument.
         */
        int argumentLimit() {
            return feature >= 25 && Runtime.version().feature() >= 25 ? Integer.MAX_VALUE : 1024;
        }

        static String disabledText() {
            return "the JVM was started with -XX:+DisableAttachMechanism, which turns attaching off; start it with"
                    + " -agentpath:<path>/" + LIBRARY + " -javaagent:<path>/jvmprof-agent.jar instead";
        }

        /** What the target will print about this attach, said beforehand; null when it prints nothing. */
        String dynamicLoadNote() {
            if (feature < 21 || flag(jvmOptions, "EnableDynamicAgentLoading")) return null;
            return "note: process " + pid + " runs JDK " + feature + ", which prints warnings on its standard error"
                    + " about each agent loaded while it runs, unless it was started with -XX:+EnableDynamicAgentLoading;"
                    + " the profiler works all the same";
        }

        // Why a process may not be looked into: another user's, or closed even to its own user.
        private static String owner(Path proc) {
            String me = System.getProperty("user.name");
            String them;
            try {
                them = Files.getOwner(proc).getName();
            } catch (IOException | SecurityException e) {
                them = null;
            }
            if (them == null || them.equals(me)) {
                return "this tool, running as " + me + ", may not read " + proc.resolve("maps");
            }
            return "it belongs to user " + them + " and this tool runs as " + me + "; run the tool as " + them
                    + (them.equals("root") ? "" : " (or as root)");
        }

        private static String firstLine(Path file) {
            try {
                return Files.readString(file, StandardCharsets.UTF_8).strip();
            } catch (IOException | SecurityException e) {
                return "?";
            }
        }

        // The path of the first mapped file whose path ends with suffix, or null.
        private static Path mapped(String maps, String suffix) {
            for (String line : maps.split("\n")) {
                int slash = line.indexOf('/');
                if (slash >= 0 && line.endsWith(suffix)) return Path.of(line.substring(slash));
            }
            return null;
        }

        // The JVM options in the order the JVM reads them: a -XX:Flags= file first, then
        // JAVA_TOOL_OPTIONS, the launcher's JDK_JAVA_OPTIONS and command line, then _JAVA_OPTIONS;
        // the argument files are opened apart.
        private static List<String> jvmOptions(Path proc) throws IOException {
            List<String> options = new ArrayList<>();
            String[] environment = nulSeparated(proc.resolve("environ"));
            options.addAll(vmOptionsFiles(proc, quotedWords(variable(environment, "JAVA_TOOL_OPTIONS"))));
            List<String> launched = new ArrayList<>(quotedWords(variable(environment, "JDK_JAVA_OPTIONS")));
            launched.addAll(Arrays.asList(nulSeparated(proc.resolve("cmdline"))));
            options.addAll(withArgumentFiles(proc, launched));
            options.addAll(vmOptionsFiles(proc, quotedWords(variable(environment, "_JAVA_OPTIONS"))));
            return withFlagsFile(proc, options);
        }

        /** The options with those of the last -XX:Flags= file before them, as -XX:+Name, -XX:-Name or -XX:Name=value. */
        static List<String> withFlagsFile(Path proc, List<String> options) throws IOException {
            String name = null;
            for (String o : options) {
                if (o.startsWith("-XX:Flags=")) name = o.substring("-XX:Flags=".length());
            }
            if (name == null) return options;
            List<String> all = new ArrayList<>();
            // Lines of words; a line that begins with '#' is a comment.
            for (String line : read(proc.resolve("cwd"), name).split("\r\n|\r|\n")) {
                if (line.strip().startsWith("#")) continue;
                for (String w : words(line)) all.add("-XX:" + w);
            }
            all.addAll(options);
            return all;
        }

        /**
         * Words as HotSpot reads its option variables and VM options files, and the launcher
         * JDK_JAVA_OPTIONS: apart by white space; a quote, ' or ", keeps white space up to the
         * same quote, and both are dropped; nothing is escaped.
         */
        static List<String> quotedWords(String text) {
            List<String> words = new ArrayList<>();
            StringBuilder word = null;
            char quote = 0;
            for (int i = 0; i < text.length(); i++) {
                char c = text.charAt(i);
                if (quote != 0) {
                    if (c == quote) {
                        quote = 0;
                    } else {
                        word.append(c);
                    }
                } else if (c == '"' || c == '\'') {
                    quote = c;
                    if (word == null) word = new StringBuilder();
                } else if (Character.isWhitespace(c)) {
                    if (word != null) words.add(word.toString());
                    word = null;
                } else {
                    if (word == null) word = new StringBuilder();
                    word.append(c);
                }
            }
            if (word != null) words.add(word.toString());
            return words;
        }

        /** Options the launcher reads with a value in the next argument, before the main class. */
        private static final Set<String> WITH_VALUE = Set.of("-cp", "-classpath", "--class-path", "-p", "--module-path",
                "--upgrade-module-path", "--add-modules", "--limit-modules", "--add-exports", "--add-opens", "--add-reads",
                "--patch-module", "--enable-native-access", "--source");
        /** Most bytes read of one argument file: the launcher's files are small. */
        private static final long MAX_FILE_BYTES = 1 << 20;

        /**
         * The launcher's words (JDK_JAVA_OPTIONS, then the command line) with the files they name
         * put in their place, as the launcher and the JVM read them: {@code @file} and
         * {@code -XX:VMOptionsFile=file} up to the main class or jar ({@code @file} unless
         * {@code --disable-@files}); what follows is the application's and kept as it is.
         * Relative names are the target's working folder's. IOException (its message the file's
         * name and why) when a named file cannot be read.
         */
        static List<String> withArgumentFiles(Path proc, List<String> words) throws IOException {
            Path cwd = proc.resolve("cwd");
            List<String> jvm = new ArrayList<>();
            boolean atFiles = true;
            boolean value = false;
            int rest = words.size();
            for (int i = 0; i < words.size(); i++) {
                String o = words.get(i);
                if (atFiles && !value && o.startsWith("@") && o.length() > 1 && !o.startsWith("@@")) {
                    jvm.addAll(argumentFile(cwd, o.substring(1)));
                    continue;
                }
                jvm.add(o);
                if (o.equals("--disable-@files")) atFiles = false;
                if (value) {
                    value = false;
                } else if (WITH_VALUE.contains(o)) {
                    value = true;
                } else if (o.equals("-jar") || o.equals("-m") || o.equals("--module") || !o.startsWith("-") && !isJava(o)) {
                    rest = i + 1;  // the main class, or the jar or module next: then the application's arguments
                    break;
                }
            }
            List<String> all = vmOptionsFiles(proc, jvm);
            all.addAll(words.subList(rest, words.size()));
            return all;
        }

        /** The JVM's options with each {@code -XX:VMOptionsFile=file} put in its place. */
        static List<String> vmOptionsFiles(Path proc, List<String> options) throws IOException {
            List<String> all = new ArrayList<>();
            for (String o : options) {
                if (o.startsWith("-XX:VMOptionsFile=")) {
                    all.addAll(quotedWords(read(proc.resolve("cwd"), o.substring("-XX:VMOptionsFile=".length()))));
                } else {
                    all.add(o);
                }
            }
            return all;
        }

        private static boolean isJava(String word) {
            return word.equals("java") || word.endsWith("/java");
        }

        // A named file's text; IOException with the name and why.
        private static String read(Path cwd, String name) throws IOException {
            try {
                return new String(readBounded(cwd.resolve(name), MAX_FILE_BYTES), StandardCharsets.ISO_8859_1);
            } catch (IOException e) {
                throw new IOException(name + " (" + PageFile.reason(e) + ")", e);
            } catch (SecurityException e) {
                throw new IOException(name + " (" + e + ")", e);
            }
        }

        private static boolean lineEnd(char c) {
            return c == '\n' || c == '\r';
        }

        // The launcher's @file: words apart by white space; a quote keeps white space up to the
        // same quote or the line's end, and escapes with \ inside it, a \ at the line's end
        // joining the next line less its leading white space; '#' at a word's start is a
        // comment up to the line's end. Lines end with LF, CR or both.
        private static List<String> argumentFile(Path cwd, String name) throws IOException {
            String text = read(cwd, name);
            List<String> words = new ArrayList<>();
            StringBuilder word = null;
            char quote = 0;
            for (int i = 0; i < text.length(); i++) {
                char c = text.charAt(i);
                if (quote != 0) {
                    if (c == quote) {
                        quote = 0;
                    } else if (lineEnd(c)) {
                        // An open quote ends with its line, and so does the word.
                        quote = 0;
                        words.add(word.toString());
                        word = null;
                    } else if (c == '\\' && i + 1 < text.length() && lineEnd(text.charAt(i + 1))) {
                        i++;
                        if (text.charAt(i) == '\r' && i + 1 < text.length() && text.charAt(i + 1) == '\n') i++;
                        while (i + 1 < text.length() && (text.charAt(i + 1) == ' ' || text.charAt(i + 1) == '\t')) i++;
                    } else if (c == '\\' && i + 1 < text.length()) {
                        char n = text.charAt(++i);
                        word.append(switch (n) {
                            case 'n' -> '\n';
                            case 't' -> '\t';
                            case 'r' -> '\r';
                            default -> n;
                        });
                    } else {
                        word.append(c);
                    }
                } else if (c == '"' || c == '\'') {
                    quote = c;
                    if (word == null) word = new StringBuilder();
                } else if (Character.isWhitespace(c)) {
                    if (word != null) words.add(word.toString());
                    word = null;
                } else if (c == '#' && word == null) {
                    while (i + 1 < text.length() && !lineEnd(text.charAt(i + 1))) i++;
                } else {
                    if (word == null) word = new StringBuilder();
                    word.append(c);
                }
            }
            if (word != null) words.add(word.toString());
            return words;
        }

        // The last of -XX:+name and -XX:-name wins; neither means off.
        static boolean flag(List<String> options, String name) {
            boolean on = false;
            for (String o : options) {
                if (o.equals("-XX:+" + name)) on = true;
                if (o.equals("-XX:-" + name)) on = false;
            }
            return on;
        }

        private static String[] nulSeparated(Path file) {
            try {
                String text = Files.readString(file, StandardCharsets.ISO_8859_1);
                return text.isEmpty() ? new String[0] : text.split("\0");
            } catch (IOException | SecurityException e) {
                return new String[0];
            }
        }

        private static String variable(String[] environment, String name) {
            for (String entry : environment) {
                if (entry.startsWith(name + "=")) return entry.substring(name.length() + 1);
            }
            return "";
        }

        private static List<String> words(String text) {
            return text.isBlank() ? List.of() : Arrays.asList(text.trim().split("\\s+"));
        }

        // The feature version in <home>/release, 0 when it cannot be read.
        private static int feature(Path home) {
            try {
                Properties release = new Properties();
                release.load(new java.io.StringReader(new String(readBounded(home.resolve("release"), 1 << 16), StandardCharsets.UTF_8)));
                return Runtime.Version.parse(release.getProperty("JAVA_VERSION", "").replace("\"", "")).feature();
            } catch (IOException | RuntimeException e) {
                return 0;
            }
        }
    }

    /** How long one file of the target's may take to read. */
    static final long READ_MILLIS = 2_000;

    /**
     * A regular file's bytes, at most {@code max} of them, within {@link #READ_MILLIS}: a file the
     * target's user replaced by a FIFO, a device or a link to one is refused before it is opened,
     * and one replaced after that check ends the read at the limit or the time-out.
     */
    static byte[] readBounded(Path file, long max) throws IOException {
        java.nio.file.attribute.BasicFileAttributes a = Files.readAttributes(file, java.nio.file.attribute.BasicFileAttributes.class);
        if (!a.isRegularFile()) {
            throw new java.nio.file.FileSystemException(file.toString(), null, a.isDirectory() ? "a folder, not a file"
                    : "a FIFO, a device or a socket, not a regular file");
        }
        java.util.concurrent.FutureTask<byte[]> read = new java.util.concurrent.FutureTask<>(() -> {
            try (var in = Files.newInputStream(file)) {
                return in.readNBytes((int) max + 1);
            }
        });
        Thread reader = new Thread(read, "jvmprof-attach-read");
        reader.setDaemon(true);  // one stuck in open(2) on a FIFO ends with the tool
        reader.start();
        byte[] bytes;
        try {
            bytes = read.get(READ_MILLIS, java.util.concurrent.TimeUnit.MILLISECONDS);
        } catch (java.util.concurrent.TimeoutException e) {
            reader.interrupt();
            throw new java.nio.file.FileSystemException(file.toString(), null, "not read within " + READ_MILLIS + " ms");
        } catch (java.util.concurrent.ExecutionException e) {
            if (e.getCause() instanceof IOException io) throw io;
            throw new IOException(e.getCause().toString(), e.getCause());
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IOException("interrupted", e);
        }
        if (bytes.length > max) throw new java.nio.file.FileSystemException(file.toString(), null, "longer than " + max + " bytes");
        return bytes;
    }

    /**
     * The target's performance data, the file its JVM keeps in {@code /tmp/hsperfdata_USER/} and
     * maps (what {@code jps} and {@code jcmd} read): the JVM's own record of the options it
     * parsed and of whether it takes attaches.
     */
    static final class PerfData {
        private static final int MAGIC = 0xcafec0c0;
        /** The file is 32 KiB unless the JVM was given a larger -XX:PerfDataMemorySize. */
        private static final long MAX_BYTES = 16 << 20;

        private PerfData() {}

        /**
         * The string entries of the file the target maps, read through its root (its own /tmp,
         * in a container too); null when it maps none (-XX:-UsePerfData, -XX:+PerfDisableSharedMem),
         * maps one since deleted, or its file cannot be read or is not such a record.
         */
        static Map<String, String> of(Path proc, String maps) {
            Path mapped = null;
            for (String line : maps.split("\n")) {
                int at = line.indexOf("/hsperfdata_");
                if (at < 0 || line.endsWith(Target.DELETED)) continue;
                int slash = line.indexOf('/');
                if (line.substring(line.lastIndexOf('/') + 1).matches("[0-9]+")) {
                    mapped = Path.of(line.substring(slash));
                    break;
                }
            }
            if (mapped == null) return null;
            try {
                return strings(ByteBuffer.wrap(readBounded(proc.resolve("root").resolve(mapped.toString().substring(1)), MAX_BYTES)));
            } catch (IOException | SecurityException e) {
                return null;
            }
        }

        /**
         * The byte-vector (string) entries of a performance data buffer, by name. IOException
         * when it is not one, or the JVM has not made it accessible yet.
         */
        static Map<String, String> strings(ByteBuffer b) throws IOException {
            try {
                if (b.getInt(0) != MAGIC) throw new IOException("not performance data");
                b.order(b.get(4) == 0 ? ByteOrder.BIG_ENDIAN : ByteOrder.LITTLE_ENDIAN);
                if (b.get(7) == 0) throw new IOException("performance data not yet accessible");
                int offset = b.getInt(24);
                int entries = b.getInt(28);
                Map<String, String> strings = new HashMap<>();
                for (int i = 0; i < entries; i++) {
                    int length = b.getInt(offset);
                    if (length <= 0) throw new IOException("a bad entry");
                    int nameOffset = b.getInt(offset + 4);
                    int vector = b.getInt(offset + 8);
                    byte type = b.get(offset + 12);
                    int dataOffset = b.getInt(offset + 16);
                    if (type == 'B' && vector > 0) {
                        strings.put(cString(b, offset + nameOffset, length - nameOffset),
                                cString(b, offset + dataOffset, Math.min(vector, length - dataOffset)));
                    }
                    offset += length;
                }
                return strings;
            } catch (IndexOutOfBoundsException e) {
                throw new IOException("performance data cut short", e);
            }
        }

        private static String cString(ByteBuffer b, int at, int max) {
            int end = at;
            while (end < at + max && b.get(end) != 0) end++;
            byte[] bytes = new byte[end - at];
            b.get(at, bytes);
            return new String(bytes, StandardCharsets.UTF_8);
        }
    }
}
