package com.tarvik.ov.qrn.server.jvmpi;

import java.util.Map;
import java.util.Set;

/** STAND-IN until the typed snapshot lands. */
public record Snapshot(long uptimeMillis, Set<Statistic> enabled, Map<Statistic, Long> counters,
                       Map<Statistic, StatData> records, Map<Statistic, Distribution> distributions) {}
