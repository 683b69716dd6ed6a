package com.tarvik.ov.qrn.server.jvmpi;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;

/**
 * Which agent library {@link JvmpiJni} loaded, and why: the file the JVM started as its agent
 * (null when it was not started with one), the file loaded (null when none was) and one sentence
 * on what was loaded from where, or why nothing was. Finding the file prints nothing: each
 * caller says what it needs.
 *
 * <p>The agent's own file is the one the process has mapped under the library's name, however
 * the JVM found it ({@code -agentpath:} with a path, a bare name that the dynamic loader found
 * through {@code LD_LIBRARY_PATH}, or {@code -agentlib:}); only when nothing is mapped is an
 * {@code -agentpath:} resolved against the working directory.
 */
public record AgentLibrary(Path agent, Path loaded, String status) {

    /** True when the library is loaded and the native methods may be called. */
    public boolean isLoaded() {
        return loaded != null;
    }

    /** True when the loaded file is the one the JVM started as its agent, so statistics are counted. */
    public boolean isAgentActive() {
        return loaded != null && loaded.equals(agent);
    }

    /** Loads a library file; throws what {@link System#load} throws. */
    @FunctionalInterface
    interface Loader {
        void load(Path file);
    }

    /** Finds and loads the library for this JVM. */
    static AgentLibrary resolve() {
        List<String> arguments;
        try {
            arguments = ManagementFactory.getRuntimeMXBean().getInputArguments();
        } catch (RuntimeException | LinkageError e) {
            return new AgentLibrary(null, null, "profiling agent not loaded: cannot read the JVM's start-up arguments ("
                    + e + "); the native methods are unavailable");
        }
        String maps;
        try {
            maps = Files.readString(Path.of("/proc/self/maps"));
        } catch (IOException | RuntimeException e) {
            maps = "";  // not Linux, or no /proc: an -agentpath is then taken as written
        }
        return resolve(arguments, maps, Path.of(System.getProperty("user.dir", "")),
                System.getProperty(JvmpiJni.LIBRARY_PROPERTY), file -> System.load(file.toString()));
    }

    /**
     * The decision, from the JVM's start-up arguments, the text of /proc/self/maps, the working
     * directory and the value of {@value JvmpiJni#LIBRARY_PROPERTY} (or null).
     */
    static AgentLibrary resolve(List<String> arguments, String maps, Path workingDir, String property, Loader loader) {
        String fileName = System.mapLibraryName(JvmpiJni.LIBRARY_NAME);
        String option = agentOption(arguments, fileName);
        String explicit = property == null || property.isEmpty() ? null : property;
        Path agent = null;
        if (option != null) {
            String mapped = mappedLibrary(maps, fileName);
            if (mapped != null && mapped.endsWith(DELETED)) {
                // Loading the name again would load whatever file has it now: a second instance.
                Path gone = Path.of(mapped.substring(0, mapped.length() - DELETED.length()));
                return new AgentLibrary(gone, null, "profiling agent not loaded: " + gone
                        + " was deleted or replaced after the JVM started it as its agent; the native methods are unavailable");
            }
            agent = mapped != null ? Path.of(mapped) : null;
            if (agent == null && option.startsWith("-agentpath:")) {
                agent = workingDir.resolve(option.substring("-agentpath:".length())).normalize();
            }
            if (agent == null) {
                return new AgentLibrary(null, null, "profiling agent not loaded: the JVM was started with " + option
                        + ", but the process has no " + fileName + " mapped; the native methods are unavailable");
            }
        }
        Path chosen = agent != null ? agent : explicit != null ? workingDir.resolve(explicit).normalize() : null;
        if (chosen == null) {
            return new AgentLibrary(null, null, "profiling agent not loaded: the JVM was not started with -agentpath:<path>/"
                    + fileName + " or -agentlib:" + JvmpiJni.LIBRARY_NAME + ", and -D" + JvmpiJni.LIBRARY_PROPERTY
                    + " names no library; the native methods are unavailable");
        }
        try {
            loader.load(chosen);
        } catch (IllegalCallerException e) {
            // JDK 24 and later with --illegal-native-access=deny.
            return new AgentLibrary(agent, null, "profiling agent not loaded: System.load(" + chosen
                    + ") is refused because native access is denied (" + e.getMessage() + "); start the JVM with "
                    + enableNativeAccess());
        } catch (UnsatisfiedLinkError | SecurityException e) {
            return new AgentLibrary(agent, null,
                    "profiling agent not loaded: System.load(" + chosen + ") failed: " + e.getMessage());
        }
        if (agent == null) {
            return new AgentLibrary(null, chosen, "profiling agent inactive: " + chosen + " is loaded, but the JVM was"
                    + " not started with it as its agent (-agentpath:" + chosen + "), so setLevel switches nothing"
                    + " and every statistic stays at its initial value");
        }
        String ignored = explicit != null && !sameFile(agent, workingDir.resolve(explicit))
                ? " (-D" + JvmpiJni.LIBRARY_PROPERTY + "=" + explicit
                        + " ignored: only the library the JVM started as its agent shares its state)"
                : "";
        return new AgentLibrary(agent, agent, "profiling agent active: " + agent + ignored);
    }

    /** The flag that lets this class load native code. */
    static String enableNativeAccess() {
        Module module = AgentLibrary.class.getModule();
        return "--enable-native-access=" + (module.isNamed() ? module.getName() : "ALL-UNNAMED");
    }

    // The first start-up argument that names this library as an agent (without its options), or
    // null. Only the library's own name counts: other agents (a debugger, say) are never taken for it.
    private static String agentOption(List<String> arguments, String fileName) {
        for (String arg : arguments) {
            if (arg.startsWith("-agentpath:")) {
                String path = beforeOptions(arg);
                if (path.equals("-agentpath:" + fileName) || path.endsWith("/" + fileName)) return path;
            } else if (arg.startsWith("-agentlib:") && beforeOptions(arg).equals("-agentlib:" + JvmpiJni.LIBRARY_NAME)) {
                return beforeOptions(arg);
            }
        }
        return null;
    }

    // The JVM splits an agent argument at its first '=' into library and options.
    private static String beforeOptions(String arg) {
        int eq = arg.indexOf('=');
        return eq < 0 ? arg : arg.substring(0, eq);
    }

    private static final String DELETED = " (deleted)";

    // The path of the file of this name in /proc/self/maps (address, permissions, offset, device,
    // inode, path), ending in " (deleted)" when the file is gone from there; null when none is mapped.
    private static String mappedLibrary(String maps, String fileName) {
        for (String line : maps.split("\n")) {
            int slash = line.indexOf('/');
            if (slash < 0) continue;
            String path = line.substring(slash);
            if (path.endsWith("/" + fileName) || path.endsWith("/" + fileName + DELETED)) return path;
        }
        return null;
    }

    private static boolean sameFile(Path a, Path b) {
        try {
            return Files.isSameFile(a, b);
        } catch (IOException | SecurityException e) {
            return a.normalize().equals(b.normalize());
        }
    }
}
