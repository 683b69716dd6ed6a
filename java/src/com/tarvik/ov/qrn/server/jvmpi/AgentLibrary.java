package com.tarvik.ov.qrn.server.jvmpi;

import java.nio.file.Path;

/**
 * How {@link JvmpiJni}'s native methods are bound, and why: one sentence in {@link #status()}.
 * Finding out prints nothing: each caller says what it needs.
 *
 * <p>HotSpot binds a native method that no library of the class's loader provides to the agent
 * libraries it runs ({@code -agentpath:}, {@code -agentlib:}, or attached later), so the methods
 * reach the agent's own instance without this class knowing where its file lies. Only a JVM that
 * runs no agent (the inactive mode) has the file named by {@value JvmpiJni#LIBRARY_PROPERTY}
 * loaded explicitly: its methods then answer, but switch nothing.
 *
 * @param binding where the methods are bound
 * @param file    the file loaded explicitly in the inactive mode; null otherwise
 * @param status  what was bound, or why nothing was
 */
public record AgentLibrary(Binding binding, Path file, String status) {

    /** Where the native methods are bound. */
    public enum Binding {
        /** To the library the JVM runs as its agent: statistics are counted. */
        AGENT,
        /** To a library loaded without being the JVM's agent: the methods answer, nothing is counted. */
        INACTIVE,
        /** To nothing: the methods throw {@link UnsatisfiedLinkError}. */
        NONE
    }

    /** True when the native methods may be called. */
    public boolean isLoaded() {
        return binding != Binding.NONE;
    }

    /** True when the methods reach the JVM's agent, so statistics are counted. */
    public boolean isAgentActive() {
        return binding == Binding.AGENT;
    }

    /** Loads a library file; throws what {@link System#load} throws. */
    @FunctionalInterface
    interface Loader {
        void load(Path file);
    }

    /** Calls one native method; throws UnsatisfiedLinkError while no library provides it. */
    @FunctionalInterface
    interface Probe {
        void call();
    }

    static final String ACTIVE = "profiling agent active: the JVM bound the native methods to its agent library";

    /** The binding when an agent runs, or null while none provides the methods. */
    static AgentLibrary agent(Probe probe, String property) {
        try {
            probe.call();
        } catch (UnsatisfiedLinkError e) {
            return null;
        }
        String ignored = property == null || property.isEmpty() ? ""
                : " (-D" + JvmpiJni.LIBRARY_PROPERTY + "=" + property
                        + " ignored: only the library the JVM runs as its agent shares its state)";
        return new AgentLibrary(Binding.AGENT, null, ACTIVE + ignored);
    }

    /**
     * The decision: the agent's binding when the probe finds one, else the file that the property
     * (null or empty: none) names, resolved against the working directory and loaded.
     */
    static AgentLibrary resolve(Probe probe, String property, Path workingDir, Loader loader) {
        AgentLibrary agent = agent(probe, property);
        if (agent != null) return agent;
        String fileName = System.mapLibraryName(JvmpiJni.LIBRARY_NAME);
        if (property == null || property.isEmpty()) {
            return new AgentLibrary(Binding.NONE, null, "profiling agent not loaded: the JVM runs no " + fileName
                    + " agent (start the JVM with -agentpath:<path>/" + fileName + ", the agent's full path,"
                    + " or attach one with jvmprof attach PID), and -D" + JvmpiJni.LIBRARY_PROPERTY + " names no library; the native methods"
                    + " are unavailable");
        }
        Path file = workingDir.resolve(property).normalize();
        try {
            loader.load(file);
        } catch (IllegalCallerException e) {
            // JDK 24 and later with --illegal-native-access=deny.
            return new AgentLibrary(Binding.NONE, null, "profiling agent not loaded: System.load(" + file
                    + ") is refused because native access is denied (" + e.getMessage() + "); start the JVM with "
                    + enableNativeAccess());
        } catch (UnsatisfiedLinkError | SecurityException e) {
            return new AgentLibrary(Binding.NONE, null,
                    "profiling agent not loaded: System.load(" + file + ") failed: " + e.getMessage());
        }
        return new AgentLibrary(Binding.INACTIVE, file, "profiling agent inactive: " + file + " is loaded, but the JVM"
                + " does not run it as its agent (-agentpath:" + file + "), so setLevel switches nothing and every"
                + " statistic stays at its initial value");
    }

    /** The flag that lets this class load native code. */
    static String enableNativeAccess() {
        Module module = AgentLibrary.class.getModule();
        return "--enable-native-access=" + (module.isNamed() ? module.getName() : "ALL-UNNAMED");
    }
}
