#include "TimeStat.h"

void initTimeStat(TimeStat* stat) {
    stat->count = 0;
    stat->min = -1;
    stat->max = 0;
    stat->total = 0.0;
    stat->sumSq = 0.0;
}

void addToTimeStat(TimeStat* stat, int64_t sample) {
    stat->count += 1;
    if (stat->min > sample || stat->min == -1) stat->min = sample;
    if (stat->max < sample) stat->max = sample;
    stat->total += static_cast<double>(sample);
    // Squared as a double: a 64-bit integer square wraps from about 35 days of milliseconds on.
    const double value = static_cast<double>(sample);
    stat->sumSq += value * value;
}
