package com.tarvik.ov.qrn.server.jvmpi.agent;

import com.tarvik.ov.qrn.server.jvmpi.Snapshot;
import java.util.ArrayList;
import java.util.List;

/**
 * The snapshots that the page draws, bounded however long the JVM runs. When it is full, every
 * other snapshot is dropped and from then on only every second one offered is kept, so that the
 * kept ones stay evenly spaced and always span the whole run. The newest snapshot is always
 * part of the list, kept or not, and the only one with its distributions: the page draws the
 * others' counters alone, and a distribution is some kilobytes.
 */
final class History {
    /** Points per series on the page: enough for a smooth line, small enough to stay cheap. */
    static final int CAPACITY = 240;

    private final int capacity;
    private final List<Snapshot> kept = new ArrayList<>();
    private Snapshot newest;
    private long offered;
    private long stride = 1;

    History() {
        this(CAPACITY);
    }

    History(int capacity) {
        if (capacity < 2) throw new IllegalArgumentException("a history holds at least 2 snapshots");
        this.capacity = capacity;
    }

    synchronized void add(Snapshot s) {
        newest = s;
        if (offered++ % stride != 0) return;
        kept.add(new Snapshot(s.takenAt(), s.uptime(), s.counters(), s.timeStats()));
        if (kept.size() > capacity) {
            for (int i = 1, j = 2; ; i++, j += 2) {
                if (j >= kept.size()) {
                    kept.subList(i, kept.size()).clear();
                    break;
                }
                kept.set(i, kept.get(j));
            }
            stride *= 2;
        }
    }

    /** The kept snapshots, oldest first, ending with the newest one offered. */
    synchronized List<Snapshot> snapshots() {
        List<Snapshot> list = new ArrayList<>(kept);
        if (newest == null) return list;
        int last = list.size() - 1;
        if (last >= 0 && list.get(last).takenAt().equals(newest.takenAt()) && list.get(last).uptime().equals(newest.uptime())) {
            list.set(last, newest);
        } else {
            list.add(newest);
        }
        return list;
    }
}
