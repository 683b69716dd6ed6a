package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.sun.tools.attach.AgentInitializationException;
import com.sun.tools.attach.AgentLoadException;
import com.sun.tools.attach.AttachNotSupportedException;
import com.sun.tools.attach.VirtualMachine;
import java.io.IOException;
import java.io.PrintStream;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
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
        try {
            AgentOptions.parse(options);  // checked here, so that a typo leaves the JVM untouched
        } catch (AgentOptions.BadOption e) {
            throw new Refused(USAGE_ERROR, e.getMessage() + "; nothing was attached");
        }
        if (named != null && !Files.isRegularFile(named)) {
            throw new Refused(FAILED, "the native agent " + named + " does not exist");
        }
        Path jar = ownJar();
        Target target = Target.read(pid);
        int limit = target.argumentLimit();
        int length = (jar + "=" + options).getBytes(StandardCharsets.UTF_8).length;
        if (length > limit) {
            throw new Refused(USAGE_ERROR, "process " + pid + " runs JDK " + target.feature() + ", whose attach"
                    + " mechanism takes at most " + limit + " bytes for the companion's path, '=' and its options,"
                    + " and these are " + length + "; give fewer options at a time (an attach changes only the"
                    + " options it names) or a shorter path; nothing was attached");
        }
        Path library = named != null ? named : besideJar(jar, installedLibraryDir(jar));
        if (target.mappedAgent() == null && !Files.isRegularFile(library)) {
            throw new Refused(FAILED, "the native agent " + library + " does not exist (looked beside " + jar
                    + "; name the library with --agent PATH)");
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
            load(pid, "the companion " + jar, () -> vm.loadAgent(jar.toString(), options));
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
     * Whether a thread of the target runs the JVM's shutdown sequence (its hooks), read from a
     * thread dump before anything is loaded; false where the dump cannot be had, and the companion
     * then refuses by itself. The dump needs the export that the jar's manifest asks for.
     */
    static boolean shuttingDown(VirtualMachine vm) {
        try {
            Object dump = Class.forName("sun.tools.attach.HotSpotVirtualMachine").getMethod("remoteDataDump", Object[].class)
                    .invoke(vm, (Object) new Object[0]);
            try (var in = (java.io.InputStream) dump) {
                return new String(in.readAllBytes(), StandardCharsets.UTF_8).contains("at java.lang.Shutdown.");
            }
        } catch (ReflectiveOperationException | IOException | RuntimeException e) {
            return false;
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
    record Target(long pid, String command, int feature, List<String> jvmOptions, Path mappedAgent) {

        static Target read(long pid) throws Refused {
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
            Path libjvm = mapped(maps, "/libjvm.so");
            if (libjvm == null) {
                throw new Refused(FAILED, "cannot attach to process " + pid + " (" + command + "): it is not a Java"
                        + " virtual machine (it has no libjvm.so mapped)");
            }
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
            // <home>/lib/server/libjvm.so
            Path home = libjvm.getParent().getParent().getParent();
            // A library replaced on disk since the JVM loaded it still runs as the agent, and the
            // JVM binds the companion's natives to it: it counts as loaded, never loaded again.
            Path agent = mapped(maps, "/" + LIBRARY);
            if (agent == null) agent = mapped(maps, "/" + LIBRARY + DELETED);
            return new Target(pid, command, feature(home), options, agent);
        }

        private static final String DELETED = " (deleted)";

        /**
         * The longest argument, in bytes, that the target's attach mechanism takes: 1,024 on JDK 17
         * (a longer one ends the connection: "Premature EOF"), and taken to be so up to JDK 24; JDK
         * 25 reads far longer ones. The companion's path, '=' and its options travel as one argument.
         */
        int argumentLimit() {
            return feature >= 25 ? Integer.MAX_VALUE : 1024;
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

        // The JVM options in the order the JVM reads them: JAVA_TOOL_OPTIONS, the launcher's
        // JDK_JAVA_OPTIONS and command line, then _JAVA_OPTIONS; the argument files are opened apart.
        private static List<String> jvmOptions(Path proc) throws IOException {
            List<String> options = new ArrayList<>();
            String[] environment = nulSeparated(proc.resolve("environ"));
            options.addAll(vmOptionsFiles(proc, words(variable(environment, "JAVA_TOOL_OPTIONS"))));
            List<String> launched = new ArrayList<>(words(variable(environment, "JDK_JAVA_OPTIONS")));
            launched.addAll(Arrays.asList(nulSeparated(proc.resolve("cmdline"))));
            options.addAll(withArgumentFiles(proc, launched));
            options.addAll(vmOptionsFiles(proc, words(variable(environment, "_JAVA_OPTIONS"))));
            return options;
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
                    all.addAll(argumentFile(proc.resolve("cwd"), o.substring("-XX:VMOptionsFile=".length())));
                } else {
                    all.add(o);
                }
            }
            return all;
        }

        private static boolean isJava(String word) {
            return word.equals("java") || word.endsWith("/java");
        }

        // Words apart by white space; quotes keep white space, '#' starts a comment to the line's end.
        private static List<String> argumentFile(Path cwd, String name) throws IOException {
            Path file = cwd.resolve(name);
            String text;
            try {
                text = Files.size(file) > MAX_FILE_BYTES ? null : Files.readString(file, StandardCharsets.ISO_8859_1);
            } catch (IOException e) {
                throw new IOException(name + " (" + PageFile.reason(e) + ")", e);
            } catch (SecurityException e) {
                throw new IOException(name + " (" + e + ")", e);
            }
            if (text == null) throw new IOException(name + " (longer than " + MAX_FILE_BYTES + " bytes)");
            List<String> words = new ArrayList<>();
            StringBuilder word = null;
            char quote = 0;
            for (int i = 0; i < text.length(); i++) {
                char c = text.charAt(i);
                if (quote != 0) {
                    if (c == quote) {
                        quote = 0;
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
                    while (i + 1 < text.length() && text.charAt(i + 1) != '\n') i++;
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
                try (var in = Files.newBufferedReader(home.resolve("release"), StandardCharsets.UTF_8)) {
                    release.load(in);
                }
                return Runtime.Version.parse(release.getProperty("JAVA_VERSION", "").replace("\"", "")).feature();
            } catch (IOException | RuntimeException e) {
                return 0;
            }
        }
    }
}
