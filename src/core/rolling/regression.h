// The derived statistics over one chunk of column-major columns: the deviation, the
// regression of a column on its reference (slope, intercept, r2, or the correlation) and
// the value at the reference's extreme.
#pragma once

#include "core/rolling/chunks.h"

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace rq::core::rolling {

// A table of rows x kChunk values, left unset: the derived statistics write every value
// of the columns they use before they read it.
struct ScratchTable {
    std::unique_ptr<double[]> data;
    std::size_t rows = 0;

    double* column(std::size_t j) { return data.get() + j * rows; }
    const double* column(std::size_t j) const { return data.get() + j * rows; }
    ConstView view() const { return {data.get(), rows, kChunk}; }
    OutView out() { return {data.get(), rows, kChunk}; }
};

// Tables of kChunk columns one thread reuses from chunk to chunk.
class BlockTables {
public:
    // Table i, sized rows x kChunk on first use.
    ScratchTable& get(std::size_t i, std::size_t rows) {
        ScratchTable& t = tables_.at(i);
        if (t.rows != rows || !t.data) t = ScratchTable{std::make_unique_for_overwrite<double[]>(rows * kChunk), rows};
        return t;
    }

private:
    std::array<ScratchTable, 11> tables_;  // as many as the regressions use
};

void std_chunk(const StatParams& mean, const TimeGrid& grid, ConstView df, ConstView cdf, OutView out,
               BlockTables& tables);
// Slope, intercept and r2 into outs[0..2] ("lr"), else the correlation into outs[0], at
// columns j0 ...
void regression_chunk(const StatParams& mean, bool lr, const TimeGrid& grid, ConstView df, ConstView ref_df,
                      ConstView cdf, ConstView ref_cdf, const OutView* outs, std::size_t j0, BlockTables& tables);
// maxref / minref: the value of df where ref_df reached its window extreme
void reference_chunk(const StatParams& time_params, const TimeGrid& grid, ConstView df, ConstView ref_df, ConstView cdf,
                     ConstView ref_cdf, OutView out, std::vector<double>& when);

}  // namespace rq::core::rolling
