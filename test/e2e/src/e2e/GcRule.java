package e2e;

/**
 * What the agent's collection count (one per stop-the-world pause) is held to for a collector, as
 * measured per JDK: all the GarbageCollectorMXBeans, only those whose name holds "Pauses", or at
 * most or at least those. EXACT_TIME also holds the duration total to the beans' collection time.
 */
enum GcRule { EXACT, EXACT_TIME, AT_MOST_BEANS, AT_LEAST_BEANS, PAUSE_BEANS, AT_MOST_PAUSE_BEANS }
