#include "engine/temporal/reducers.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace vegidx {

namespace {

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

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
    if (virtual_index >= static_cast<double>(count - 1)) {
        previous = next = count - 1;
    }
    const double a = sorted[previous];
    const double b = sorted[next];
    const double difference = b - a;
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

bool holds_values(const Reducer& reducer) {
    return reducer.kind == Reducer::Kind::median || reducer.kind == Reducer::Kind::percentile ||
           reducer.kind == Reducer::Kind::std;
}

float reduce(const Reducer& reducer, const double* values, const double* sorted, int count) {
    if (count <= 0) {
        return kNan;
    }
    switch (reducer.kind) {
        case Reducer::Kind::median: {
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
    throw std::logic_error("the greenest observation is picked, not reduced");
}

}  // namespace vegidx
