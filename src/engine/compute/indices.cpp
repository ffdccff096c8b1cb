/*
 * Maps index names and ids to rows of a fixed table (id, name, band order) and runs each index's
 * per-pixel arithmetic over whole planes. Lookups scan the table in order. compute_index sends
 * NDVI to compute_chunk, which uses the device's path, and every other index to compute_index_host
 * on the calling thread. Callers must pass the band planes in the order of the index's row.
 */
#include "engine/compute/indices.h"

#include <stdexcept>

#include "engine/compute/clones.h"
#include "engine/compute/compute_ndvi.h"
#include "engine/compute/index_math.h"


namespace vegidx {

namespace {

// out[i] = pixel(a[i], b[i]).
template <typename Pixel>
void two_bands(const float* const* bands, float* out, int n, Pixel pixel) {
    // __restrict tells the compiler the two input planes do not alias, so the loop can be
    // vectorised.
    const float* __restrict a = bands[0];
    const float* __restrict b = bands[1];
    for (int i = 0; i < n; ++i) {
        out[i] = pixel(a[i], b[i]);
    }
}

}  // namespace

const std::vector<IndexFormula>& index_table() {
    // Built once, on the first call; its order is also the order of names in index_named's error
    // message.
    static const std::vector<IndexFormula> table = {
        {IndexId::ndvi, "ndvi", {"red", "nir"}},
        {IndexId::evi, "evi", {"blue", "red", "nir"}},
        {IndexId::evi2, "evi2", {"red", "nir"}},
        {IndexId::savi, "savi", {"red", "nir"}},
        {IndexId::msavi, "msavi", {"red", "nir"}},
        {IndexId::ndwi, "ndwi", {"green", "nir"}},
        {IndexId::mndwi, "mndwi", {"green", "swir16"}},
        {IndexId::ndmi, "ndmi", {"nir", "swir16"}},
        {IndexId::nbr, "nbr", {"nir", "swir22"}},
        {IndexId::nbr2, "nbr2", {"swir16", "swir22"}},
        {IndexId::ndre, "ndre", {"nir", "rededge1"}},
    };
    return table;
}

const IndexFormula& index_formula(IndexId id) {
    for (const IndexFormula& formula : index_table()) {
        if (formula.id == id) {
            return formula;
        }
    }
    throw std::logic_error("an index without a row in the index table");
}

const IndexFormula& index_named(const std::string& name) {
    std::string known;
    for (const IndexFormula& formula : index_table()) {
        if (name == formula.name) {
            return formula;
        }
        // Names are collected only while no row has matched, so on failure `known` lists every
        // row, e.g. "ndvi, evi, evi2, ...".
        known += (known.empty() ? "" : ", ") + std::string(formula.name);
    }
    throw std::invalid_argument("unknown index '" + name + "' (known: " + known + ")");
}

VEGIDX_X86_CLONES
void compute_index_host(IndexId id, const float* const* bands, float* out, int n) {
    switch (id) {
        case IndexId::ndvi:
            // Per the ndvi row, bands[0] is red and bands[1] is nir.
            compute_ndvi_host(bands[0], bands[1], out, n);
            return;
        case IndexId::evi: {
            const float* __restrict blue = bands[0];
            const float* __restrict red = bands[1];
            const float* __restrict nir = bands[2];
            for (int i = 0; i < n; ++i) {
                out[i] = evi_pixel(blue[i], red[i], nir[i]);
            }
            return;
        }
        case IndexId::evi2:
            two_bands(bands, out, n, evi2_pixel);
            return;
        case IndexId::savi:
            two_bands(bands, out, n, savi_pixel);
            return;
        case IndexId::msavi:
            two_bands(bands, out, n, msavi_pixel);
            return;
        // Each of these six is (a - b) / (a + b) of its two bands in row order, e.g. ndmi = (nir -
        // swir16) / (nir + swir16).
        case IndexId::ndwi:
        case IndexId::mndwi:
        case IndexId::ndmi:
        case IndexId::nbr:
        case IndexId::nbr2:
        case IndexId::ndre:
            two_bands(bands, out, n, normalized_difference);
            return;
    }
    // Every case returns, so this is reached only for a value outside the enumerators.
    throw std::logic_error("an index without arithmetic");
}

void compute_index(ComputeBuffers& device, IndexId id, const float* const* bands, float* out,
                   int n) {
    // Only NDVI has a device path; the other indices run on the CPU even when `device` is CUDA.
    if (id == IndexId::ndvi) {
        compute_chunk(device, bands[0], bands[1], out, n);
        return;
    }
    compute_index_host(id, bands, out, n);
}

}  // namespace vegidx
