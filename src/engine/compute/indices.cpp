#include "engine/compute/indices.h"

#include <stdexcept>

namespace vegidx {

const std::vector<IndexFormula>& index_table() {
    static const std::vector<IndexFormula> table = {
        {IndexId::ndvi, "ndvi", {"red", "nir"}},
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
        known += (known.empty() ? "" : ", ") + std::string(formula.name);
    }
    throw std::invalid_argument("unknown index '" + name + "' (known: " + known + ")");
}

void compute_index(ComputeBuffers& device, IndexId id, const float* const* bands, float* out,
                   int n) {
    switch (id) {
        case IndexId::ndvi:
            compute_chunk(device, bands[0], bands[1], out, n);
            return;
    }
    throw std::logic_error("an index without arithmetic");
}

}  // namespace vegidx
