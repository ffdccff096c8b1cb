/*
 * Per-pixel reducers over the days of a composite. reducer_named turns a name into a Reducer, and
 * holds_values tells whether that reducer needs every value of a pixel kept; reduce then turns one
 * pixel's values, plus an ascending copy of them, into a single float. fold_day_values instead
 * adds one day into running sums, extremes and counts, so mean, min and max need no held values.
 * take_greener marks, per pixel, the day whose `ndvi` value is highest so far, and copy_taken then
 * uses those marks to copy that day's values of other bands.
 */
#include "engine/temporal/reducers.h"

#include "engine/compute/clones.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace vegidx {

namespace {

// What reduce returns for a pixel with no clear values.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Needs count > 0, which reduce ensures. The order of summation matters because floating-point
// sums differ with order.
double mean_of(const double* values, int count) {
    // In order, as numpy sums along the time axis.
    double sum = 0.0;
    for (int k = 0; k < count; ++k) {
        sum += values[k];
    }
    return sum / count;
}

// numpy's linear percentile: the virtual index (n - 1) q between two order
// statistics, interpolated from whichever end is nearer.
double percentile_of(const double* sorted, int count, int percentile) {
    const double q = static_cast<double>(percentile) / 100.0;
    const double virtual_index = static_cast<double>(count - 1) * q;
    double below = std::floor(virtual_index);
    const double gamma = virtual_index - below;
    int previous = static_cast<int>(below);
    int next = previous + 1;
    // Once the index reaches the last order statistic, both ends clamp to count - 1, so
    // sorted[next] never reads past the array; with count 1 the index is 0 and the single value is
    // returned.
    if (virtual_index >= static_cast<double>(count - 1)) {
        previous = next = count - 1;
    }
    const double a = sorted[previous];
    const double b = sorted[next];
    const double difference = b - a;
    // Worked example: count 5 and p90 give an index of 3.6 and gamma 0.6, so the result is
    // sorted[4] - (sorted[4] - sorted[3]) * 0.4, which equals sorted[3] + 0.6 of the gap.
    return gamma >= 0.5 ? b - difference * (1.0 - gamma) : a + difference * gamma;
}

}  // namespace

Reducer reducer_named(const std::string& name) {
    Reducer reducer;
    reducer.name = name;
    if (name == "median") {
        reducer.kind = Reducer::Kind::median;
    } else if (name == "mean") {
        reducer.kind = Reducer::Kind::mean;
    } else if (name == "std") {
        reducer.kind = Reducer::Kind::std;
    } else if (name == "min") {
        reducer.kind = Reducer::Kind::min;
    } else if (name == "max") {
        reducer.kind = Reducer::Kind::max;
    } else if (name == "greenest") {
        reducer.kind = Reducer::Kind::greenest;
    } else {
        // A percentile is 'p' followed by one or two digits with no leading zero. "p5" and "p50"
        // pass; "p", "p0", "p05" and "p100" throw.
        bool digits = name.size() >= 2 && name.size() <= 3 && name[0] == 'p';
        for (std::size_t k = 1; k < name.size(); ++k) {
            digits = digits && name[k] >= '0' && name[k] <= '9';
        }
        const int value = digits ? std::atoi(name.c_str() + 1) : 0;
        if (!digits || value < 1 || value > 99 || name[1] == '0') {
            throw std::invalid_argument("unknown reducer '" + name +
                                        "': the reducers are median, mean, min, max, std, "
                                        "greenest and pNN, a percentile from p1 to p99");
        }
        reducer.kind = Reducer::Kind::percentile;
        reducer.percentile = value;
    }
    return reducer;
}

// Median, percentiles and std need all of a pixel's values. Mean, min and max fold into running
// arrays, and greenest is picked rather than reduced.
bool holds_values(const Reducer& reducer) {
    return reducer.kind == Reducer::Kind::median || reducer.kind == Reducer::Kind::percentile ||
           reducer.kind == Reducer::Kind::std;
}

// `values` holds the pixel's values in date order and `sorted` holds the same values ascending;
// only median and percentile read `sorted`.
float reduce(const Reducer& reducer, const double* values, const double* sorted, int count) {
    if (count <= 0) {
        return kNan;
    }
    switch (reducer.kind) {
        case Reducer::Kind::median: {
            // With count 4, half is 2 and the median is the mean of sorted[1] and sorted[2].
            const int half = count / 2;
            return static_cast<float>(count % 2 == 1 ? sorted[half]
                                                     : (sorted[half - 1] + sorted[half]) / 2.0);
        }
        case Reducer::Kind::percentile:
            return static_cast<float>(percentile_of(sorted, count, reducer.percentile));
        case Reducer::Kind::mean:
            return static_cast<float>(mean_of(values, count));
        case Reducer::Kind::std: {
            // Two passes, as numpy's: the mean, then the squared deviations
            // from it, summed in order.
            const double mean = mean_of(values, count);
            double squares = 0.0;
            for (int k = 0; k < count; ++k) {
                const double deviation = values[k] - mean;
                squares += deviation * deviation;
            }
            // Divides by count rather than count - 1 (numpy's default ddof of 0).
            return static_cast<float>(std::sqrt(squares / count));
        }
        case Reducer::Kind::min: {
            double least = values[0];
            for (int k = 1; k < count; ++k) {
                least = values[k] < least ? values[k] : least;
            }
            return static_cast<float>(least);
        }
        case Reducer::Kind::max: {
            double most = values[0];
            for (int k = 1; k < count; ++k) {
                most = values[k] > most ? values[k] : most;
            }
            return static_cast<float>(most);
        }
        case Reducer::Kind::greenest:
            break;
    }
    // Only greenest leaves the switch, so asking reduce for it always throws.
    throw std::logic_error("the greenest observation is picked, not reduced");
}

// In loops without branches (bitwise tests, selects), which the compiler
// vectorises, a run of pixels at a time.
VEGIDX_X86_CLONES void fold_day_values(const float* values, const unsigned char* seen,
                                       std::size_t length, const Running& running) {
    // A fixed run of 1024 pixels keeps the clear mask on the stack.
    constexpr std::size_t kRun = 1024;
    unsigned char ok[kRun];
    for (std::size_t first = 0; first < length; first += kRun) {
        const std::size_t n = std::min(kRun, length - first);
        const float* __restrict const x = values + first;
        const unsigned char* __restrict const in = seen + first;
        for (std::size_t k = 0; k < n; ++k) {
            // x == x is false only for NaN, so a pixel counts only when it is seen and holds a
            // number.
            ok[k] = static_cast<unsigned char>(in[k] & static_cast<unsigned char>(x[k] == x[k]));
        }
        if (running.sum != nullptr) {
            double* __restrict const sum = running.sum + first;
            for (std::size_t k = 0; k < n; ++k) {
                sum[k] += ok[k] != 0 ? static_cast<double>(x[k]) : 0.0;
            }
        }
        // Extremes start as NaN, which every value replaces.
        if (running.least != nullptr) {
            float* __restrict const least = running.least + first;
            for (std::size_t k = 0; k < n; ++k) {
                const float value = x[k];
                const float held = least[k];
                // !(value >= held) is true while held is still NaN, so the first clear value
                // replaces it; after that only a strictly lower value does.
                const bool lower = (ok[k] & static_cast<unsigned char>(!(value >= held))) != 0;
                least[k] = lower ? value : held;
            }
        }
        if (running.most != nullptr) {
            float* __restrict const most = running.most + first;
            for (std::size_t k = 0; k < n; ++k) {
                const float value = x[k];
                const float held = most[k];
                const bool higher = (ok[k] & static_cast<unsigned char>(!(value <= held))) != 0;
                most[k] = higher ? value : held;
            }
        }
        // The count is updated on every call, unlike the optional sum and extremes, so
        // running.count must point to `length` counters.
        std::uint16_t* __restrict const count = running.count + first;
        for (std::size_t k = 0; k < n; ++k) {
            count[k] = static_cast<std::uint16_t>(count[k] + ok[k]);
        }
    }
}

VEGIDX_X86_CLONES void take_greener(const float* ndvi, const unsigned char* seen,
                                    std::size_t length, int day, const Greenest& greenest,
                                    unsigned char* taken) {
    const float* __restrict const g = ndvi;
    float* __restrict const best = greenest.ndvi;
    int* __restrict const best_day = greenest.day;
    unsigned char* __restrict const picked = greenest.picked;
    unsigned char* __restrict const take = taken;
    // A pixel is taken when it is seen and not NaN, and either none is picked yet or its value is
    // strictly greater. On a tie the earlier day stays.
    for (std::size_t k = 0; k < length; ++k) {
        take[k] = static_cast<unsigned char>(
            seen[k] & static_cast<unsigned char>(g[k] == g[k]) &
            static_cast<unsigned char>((picked[k] == 0) | (g[k] > best[k])));
    }
    // Runs after the whole mask is built, so `taken` reports which pixels this day won for the
    // copy_taken calls that follow.
    for (std::size_t k = 0; k < length; ++k) {
        best[k] = take[k] != 0 ? g[k] : best[k];
        best_day[k] = take[k] != 0 ? day : best_day[k];
        picked[k] = static_cast<unsigned char>(picked[k] | take[k]);
    }
}

// Meant to be called with take_greener's `taken` for each other band, so a pixel's values all come
// from the day it picked.
VEGIDX_X86_CLONES void copy_taken(const float* values, const unsigned char* taken,
                                  std::size_t length, float* into) {
    const float* __restrict const x = values;
    float* __restrict const to = into;
    for (std::size_t k = 0; k < length; ++k) {
        to[k] = taken[k] != 0 ? x[k] : to[k];
    }
}

}  // namespace vegidx
