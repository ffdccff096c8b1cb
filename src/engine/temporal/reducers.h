// Temporal reducers: what a composite makes of one pixel's values over time.
// Each is computed in double precision from the float32 values of the clear
// observations, in date order, and rounded once to float32, as numpy's
// nan-functions over a float64 stack do (nanmedian, nanpercentile with the
// linear method, nanmean, nanstd, nanmin, nanmax).
#pragma once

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

}  // namespace vegidx
