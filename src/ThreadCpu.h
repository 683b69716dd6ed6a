// The CPU time of the JVM's own threads, by family: threads are told apart by the names the JVM
// gives them (as the kernel keeps them, cut at 15 characters), each thread's CPU time is read from
// its own CPU clock, and a thread that has ended keeps its last reading in its family's total.
// Header-only: the scan is a template over where threads, names and clocks come from, so that the
// tests can give it threads of their own.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace jvmprof {

// The families, in the order that Java reads them (JvmpiStatistics.readCpu). A thread whose name
// matches none is not the JVM's own (or not one this list knows) and is left out.
enum ThreadFamily : uint8_t {
    kVmThread,           // VM Thread
    kCompilerThreads,    // C1/C2 CompilerThread#, JVMCI CompilerThread#
    kGcWorkers,          // GC Thread# (Parallel and G1)
    kG1ConcurrentMark,   // G1 Main Marker, G1 Conc#
    kG1Refine,           // G1 Refine#
    kG1Service,          // G1 Service
    kZDirector,          // ZDirector
    kZDriver,            // ZDriver, ZDriverMajor, ZDriverMinor
    kZWorkers,           // ZWorker#
    kZWorkersYoung,      // ZWorkerYoung#
    kZWorkersOld,        // ZWorkerOld#
    kZStat,              // ZStat
    kZUncommitter,       // ZUncommitter, ZUncommitter#
    kZUnmapper,          // ZUnmapper
    kShenandoahControl,  // Shenandoah Control Thread
    kShenandoahWorkers,  // Shenandoah GC Threads#
    kShenandoahUncommit, // Shenandoah Uncommit
    kThreadFamilies,
    kNotFamily = 0xff,
};

// The family of a thread by its name as the kernel shows it (/proc/.../comm, at most 15 characters,
// without the newline). Prefixes where the JVM numbers its threads or the cut leaves a stem.
inline ThreadFamily familyOf(std::string_view name) {
    struct Pattern {
        std::string_view text;
        bool prefix;
        ThreadFamily family;
    };
    // A longer stem before a shorter one that it starts with (ZWorkerYoung# before ZWorker#).
    static constexpr Pattern kPatterns[] = {
        {"VM Thread", false, kVmThread},
        {"C1 CompilerThre", true, kCompilerThreads},
        {"C2 CompilerThre", true, kCompilerThreads},
        {"JVMCI CompilerT", true, kCompilerThreads},
        {"GC Thread#", true, kGcWorkers},
        {"G1 Main Marker", false, kG1ConcurrentMark},
        {"G1 Conc#", true, kG1ConcurrentMark},
        {"G1 Refine#", true, kG1Refine},
        {"G1 Service", false, kG1Service},
        {"ZDirector", false, kZDirector},
        {"ZDriver", true, kZDriver},
        {"ZWorkerYoung#", true, kZWorkersYoung},
        {"ZWorkerOld#", true, kZWorkersOld},
        {"ZWorker#", true, kZWorkers},
        {"ZStat", false, kZStat},
        {"ZUncommitter", true, kZUncommitter},
        {"ZUnmapper", true, kZUnmapper},
        {"Shenandoah Cont", true, kShenandoahControl},
        {"Shenandoah GC T", true, kShenandoahWorkers},
        {"Shenandoah Unco", true, kShenandoahUncommit},
    };
    for (const Pattern& p : kPatterns) {
        if (p.prefix ? name.starts_with(p.text) : name == p.text) return p.family;
    }
    return kNotFamily;
}

// The families' CPU time in nanoseconds: each thread's latest reading while it runs, and its last
// reading once it has ended. What a thread used between its last reading and its end is not seen.
struct FamilyTimes {
    int64_t ns[kThreadFamilies]{};
};

// The threads seen, with their family and latest reading, in an open-addressed table by thread id.
// A new thread starts with the name of the thread that made it, so its name is read again at each
// scan until it has been seen for kNameSettles; after that it is read no more. Threads beyond the
// table's room are classified at every scan, and their readings are not kept (an ended one's last
// reading is lost, and its family holds its value until it passes it again). One scan at a
// time: the caller serialises them.
//
// Source gives: bool list(Visit), calling visit(tid) for every thread of the process (false when
// it cannot list them); bool name(int tid, char (&out)[16]) (false when the thread is gone);
// bool cpu(int tid, int64_t* ns) (false when the thread is gone, which is how a thread missing
// from a listing is known to have ended); int64_t now() monotonic ns.
template <unsigned Capacity = 4096>
class ThreadCpuTable {
public:
    static constexpr int64_t kNameSettles = 50'000'000;  // 50 ms
    static_assert((Capacity & (Capacity - 1)) == 0, "a power of two");

    // Reads every thread's clock and adds the families' times to carried ones; false when the
    // threads could not be listed (then out holds the times as the last scan left them).
    template <class Source>
    bool scan(Source& source, FamilyTimes* out) {
        ++generation_;
        if (generation_ == 0) ++generation_;  // 0 marks a free slot's generation
        live_ = FamilyTimes{};
        const int64_t now = source.now();
        const bool listed = source.list([&](int tid) { visit(source, tid, now); });
        if (!listed) {
            *out = last_;
            return false;
        }
        recheck(source, now);
        sweep();
        // A family never goes down: a young thread's name may still be its maker's at its first
        // scan, and its time moves with it to its own family (a few microseconds then count twice).
        for (unsigned f = 0; f < kThreadFamilies; ++f) {
            const int64_t ns = carried_.ns[f] + live_.ns[f];
            out->ns[f] = ns > last_.ns[f] ? ns : last_.ns[f];
        }
        last_ = *out;
        return true;
    }

    unsigned tracked() const { return used_; }

private:
    // All zero when free, so that a table of static storage takes no room in the library's file.
    struct Entry {
        int32_t tid;  // 0: free
        uint8_t family;
        bool settled;
        uint32_t seen;  // the generation of the scan that last saw it
        int64_t firstSeen;
        int64_t lastNs;
    };

    Entry* slots() { return inB_ ? tableB_ : tableA_; }

    static unsigned home(int32_t tid) { return (static_cast<uint32_t>(tid) * 2654435761u) & (Capacity - 1); }

    Entry* find(int32_t tid) {
        for (unsigned i = home(tid), n = 0; n < Capacity; i = (i + 1) & (Capacity - 1), ++n) {
            if (slots()[i].tid == tid) return &slots()[i];
            if (slots()[i].tid == 0) return nullptr;
        }
        return nullptr;
    }

    Entry* insert(int32_t tid) {
        if (used_ >= Capacity - Capacity / 4) return nullptr;  // keeps probes short
        unsigned i = home(tid);
        while (slots()[i].tid != 0) i = (i + 1) & (Capacity - 1);
        ++used_;
        slots()[i] = Entry{};
        slots()[i].tid = tid;
        return &slots()[i];
    }

    template <class Source>
    static ThreadFamily readFamily(Source& source, int tid) {
        char name[16] = {};
        if (!source.name(tid, name)) return kNotFamily;
        return familyOf(std::string_view(name, strnlen(name, sizeof name)));
    }

    template <class Source>
    void visit(Source& source, int tid, int64_t now) {
        Entry* e = find(tid);
        if (e == nullptr) {
            e = insert(tid);
            if (e == nullptr) {  // no room: classified afresh, counted while it runs
                const ThreadFamily family = readFamily(source, tid);
                int64_t ns = 0;
                if (family != kNotFamily && source.cpu(tid, &ns)) live_.ns[family] += ns;
                return;
            }
            e->firstSeen = now;
            e->family = readFamily(source, tid);
        } else if (!e->settled) {
            // A thread whose name can no longer be read is ending: it stays in its family, whose
            // time it keeps, rather than take it along.
            char name[16] = {};
            const ThreadFamily family =
                source.name(tid, name) ? familyOf(std::string_view(name, strnlen(name, sizeof name))) : static_cast<ThreadFamily>(e->family);
            if (family != e->family) {
                e->family = family;
                e->lastNs = 0;  // read afresh below, under its own family
            }
        }
        e->seen = generation_;
        if (!e->settled && now - e->firstSeen >= kNameSettles) e->settled = true;
        if (e->family == kNotFamily) return;
        int64_t ns = 0;
        if (source.cpu(tid, &ns)) {
            if (ns < e->lastNs) {  // a new thread with an ended one's id: the ended one keeps its last
                carried_.ns[e->family] += e->lastNs;
            }
            e->lastNs = ns;
        }
        live_.ns[e->family] += e->lastNs;
    }

    // The kernel's listing of a process's threads stops early when the thread it stands on ends
    // meanwhile, so a thread missing from it may still run: one whose own clock still reads is
    // visited now (a thread's clock reads only from within its process, and not once it ended).
    template <class Source>
    void recheck(Source& source, int64_t now) {
        for (unsigned i = 0; i < Capacity; ++i) {
            const Entry& e = slots()[i];
            int64_t ns = 0;
            if (e.tid > 0 && e.seen != generation_ && source.cpu(e.tid, &ns)) visit(source, e.tid, now);
        }
    }

    // The threads that this scan did not see have ended: their last readings join the carried
    // times, and the table is built again without them.
    void sweep() {
        unsigned ended = 0;
        for (unsigned i = 0; i < Capacity; ++i) {
            Entry& e = slots()[i];
            if (e.tid != 0 && e.seen != generation_) {
                if (e.family != kNotFamily) carried_.ns[e.family] += e.lastNs;
                e.tid = -1;
                ++ended;
            }
        }
        if (ended == 0) return;
        Entry* const old = slots();
        inB_ = !inB_;
        for (unsigned i = 0; i < Capacity; ++i) slots()[i] = Entry{};
        used_ = 0;
        for (unsigned i = 0; i < Capacity; ++i) {
            if (old[i].tid > 0) {
                Entry* e = insert(old[i].tid);
                *e = old[i];
            }
        }
    }

    Entry tableA_[Capacity]{};
    Entry tableB_[Capacity]{};
    bool inB_ = false;  // which of the two holds the table; the other is the sweep's scratch
    unsigned used_ = 0;
    uint32_t generation_ = 0;
    FamilyTimes live_;
    FamilyTimes carried_;
    FamilyTimes last_;
};

}  // namespace jvmprof
