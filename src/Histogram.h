// The microsecond distribution kept beside each time statistic: its buckets and how a sample
// is placed in them.
#pragma once

#include <cstdint>
#include <cstring>

namespace jvmprof {

// A distribution of durations in whole microseconds: a bucket of its own for each value below
// 16, then 16 buckets of equal width per power of two up to 2^36 us (about 19 hours), so that a
// bucket is at most 1/16 of its lower edge wide; longer durations share the overflow bucket.
// Bucket i >= 16 holds [(16 + i % 16) << (k - 4), (17 + i % 16) << (k - 4)) with k = i / 16 + 3.
inline constexpr unsigned kBuckets = 529;
inline constexpr unsigned kOverflowBucket = kBuckets - 1;

// The usual span, from 16 us to just above 2^36 us, in one comparison that leaves out the
// negative ones as well (as unsigned they are huge).
constexpr bool isUsualSpan(uint64_t v) { return (v - 16) >> 36 == 0; }

// 16 buckets in the power of two of v's highest bit k: (k - 3) * 16 + (v >> (k - 4)) - 16.
// The usual spans above 2^36 have k = 36 and v >> 32 = 16: the overflow bucket.
// Written so that it compiles to bsr and four arithmetic instructions: v is at least 16.
constexpr uint64_t usualBucket(uint64_t v) {
    const unsigned k = static_cast<unsigned>(__builtin_clzll(v)) ^ 63u;
    return (v >> (k - 4)) + (k << 4) - 64;
}

// A negative span (a wall clock set back) counts as 0.
constexpr unsigned bucketOf(int64_t micros) {
    const auto v = static_cast<uint64_t>(micros);
    if (isUsualSpan(v)) return static_cast<unsigned>(usualBucket(v));
    return micros < 0 ? 0 : micros < 16 ? static_cast<unsigned>(micros) : kOverflowBucket;
}

// The smallest value of bucket i, and the first value above it (none above the overflow bucket).
constexpr uint64_t lowerEdge(unsigned i) { return i < 16 ? i : uint64_t{16 + i % 16} << (i / 16 - 1); }
constexpr uint64_t upperEdge(unsigned i) {
    return i >= kOverflowBucket ? UINT64_MAX : i < 16 ? i + 1 : uint64_t{17 + i % 16} << (i / 16 - 1);
}

// A sample's bucket and the value that the sum and the maximum take: a negative span (a wall
// clock set back) counts as 0.
struct Placed {
    uint64_t bucket;
    uint64_t value;
};

inline Placed place(int64_t micros) {
    const auto v = static_cast<uint64_t>(micros);
    if (isUsualSpan(v)) [[likely]] return {usualBucket(v), v};
    return {bucketOf(micros), micros < 0 ? 0 : v};
}

struct Histogram {
    uint64_t counts[kBuckets];
    uint64_t sum;  // of the samples, us
    uint64_t max;  // the largest sample, us; 0 while empty

    void clear() { std::memset(this, 0, sizeof *this); }

    void add(int64_t micros) {
        const Placed p = place(micros);
        ++counts[p.bucket];
        sum += p.value;
        if (p.value > max) max = p.value;
    }

    void merge(const Histogram& other) {
        for (unsigned i = 0; i < kBuckets; ++i) counts[i] += other.counts[i];
        sum += other.sum;
        if (other.max > max) max = other.max;
    }

    uint64_t total() const {
        uint64_t n = 0;
        for (uint64_t c : counts) n += c;
        return n;
    }
};
}  // namespace jvmprof
