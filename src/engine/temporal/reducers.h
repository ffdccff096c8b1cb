// Temporal reducers: what a composite makes of one pixel's values over time.
// Each is computed in double precision from the float32 values of the clear
// observations, in date order, and rounded once to float32, as numpy's
// nan-functions over a float64 stack do (nanmedian, nanpercentile with the
// linear method, nanmean, nanstd, nanmin, nanmax).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vegidx {

struct Reducer {
    enum class Kind { median, percentile, mean, std, min, max, greenest };
    Kind kind = Kind::median;
    int percentile = 0;  // 1..99, for Kind::percentile
    std::string name;    // as the output's band names write it: "median", "p90"
};

// The reducer named `name` ("median", "mean", "min", "max", "std", "greenest"
// or "pNN" with 1 <= NN <= 99); std::invalid_argument listing them otherwise.
Reducer reducer_named(const std::string& name);

// Whether the reducer needs every value of a pixel at once (an order
// statistic, or the standard deviation's second pass over the mean).
bool holds_values(const Reducer& reducer);

// One pixel's value of `reducer` over `values` (`count` finite values, in
// date order; `sorted` the same values in ascending order, for order
// statistics; either may be null when the reducer does not use it). NaN
// when `count` is 0. Not for Kind::greenest, which picks an observation.
float reduce(const Reducer& reducer, const double* values, const double* sorted, int count);

// The running values of the reducers that take one day at a time, for a run
// of pixels of one index: the finite values' sum in date order (mean), the
// least and the most (min, max; NaN until a value comes), and their count.
// Null where no reducer asks for it; `count` always there.
struct Running {
    double* sum = nullptr;
    float* least = nullptr;
    float* most = nullptr;
    std::uint16_t* count = nullptr;
};

// Folds one day's `values` of `length` pixels into `running`, where `seen`
// is 1 and the value is finite.
void fold_day_values(const float* values, const unsigned char* seen, std::size_t length,
                     const Running& running);

// The greenest day so far, for a run of pixels: its NDVI, its day, and
// whether there is one.
struct Greenest {
    float* ndvi = nullptr;
    int* day = nullptr;
    unsigned char* picked = nullptr;
};

// Takes day `day` where it is seen and its `ndvi` is finite and higher than
// the greenest day's so far (or there is none yet; earlier days win ties):
// `taken` is 1 there, 0 elsewhere.
void take_greener(const float* ndvi, const unsigned char* seen, std::size_t length, int day,
                  const Greenest& greenest, unsigned char* taken);

// `values` into `into` where `taken` is 1.
void copy_taken(const float* values, const unsigned char* taken, std::size_t length, float* into);

}  // namespace vegidx
