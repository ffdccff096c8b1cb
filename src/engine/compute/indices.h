// The indices the engine computes, one row each: a name, the bands it reads
// (in the order its arithmetic takes them) and that arithmetic on planes. A
// new index is a row of the table and its per-pixel arithmetic (index_math.h).
#pragma once

#include <string>
#include <vector>

#include "engine/compute/device.h"

namespace vegidx {

enum class IndexId { ndvi, evi, evi2, savi, msavi, ndwi, mndwi, ndmi, nbr, nbr2, ndre };

struct IndexFormula {
    IndexId id;
    const char* name;
    std::vector<const char*> bands;  // common band names, in the arithmetic's order
};

// Every index, in a fixed order.
const std::vector<IndexFormula>& index_table();

// The row of `id`.
const IndexFormula& index_formula(IndexId id);

// The row named `name`; std::invalid_argument listing the known names when
// there is none.
const IndexFormula& index_named(const std::string& name);

// The index over `n` pixels on `device`: `bands[k]` is the plane of its k-th
// band, `out` its result, all host memory. NDVI runs on the device's path;
// the other indices on the CPU whatever the device (the same bits).
void compute_index(ComputeBuffers& device, IndexId id, const float* const* bands, float* out,
                   int n);

// The CPU path of any index.
void compute_index_host(IndexId id, const float* const* bands, float* out, int n);

}  // namespace vegidx
