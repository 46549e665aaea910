#include "core/data/stack.h"

#include "core/common/numeric.h"
#include "core/common/threads.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace rq::core::data {

namespace {

using common::kNaN;

// Cells of the long table below which another thread costs more than it saves.
constexpr std::size_t kCellsPerThread = std::size_t{1} << 16;

bool same_times(std::span<const std::int64_t> a, std::span<const std::int64_t> b) {
    return a.size() == b.size() && (a.data() == b.data() || std::equal(a.begin(), a.end(), b.begin()));
}

// Per table: the position in `times` of each of its rows.
std::vector<std::vector<std::int64_t>> time_positions(std::span<const StackTable> tables,
                                                      std::vector<std::int64_t>& times) {
    times.clear();
    std::vector<std::size_t> distinct;  // tables whose timestamps differ from every earlier one
    std::vector<std::size_t> alias(tables.size());
    for (std::size_t t = 0; t < tables.size(); ++t) {
        alias[t] = t;
        for (std::size_t d : distinct) {
            if (same_times(tables[t].ts, tables[d].ts)) {
                alias[t] = d;
                break;
            }
        }
        if (alias[t] == t) {
            distinct.push_back(t);
            times.insert(times.end(), tables[t].ts.begin(), tables[t].ts.end());
        }
    }
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    std::vector<std::vector<std::int64_t>> pos(tables.size());
    for (std::size_t d : distinct) {
        auto& p = pos[d];
        p.resize(tables[d].ts.size());
        for (std::size_t r = 0; r < p.size(); ++r) {
            p[r] = std::lower_bound(times.begin(), times.end(), tables[d].ts[r]) - times.begin();
        }
    }
    for (std::size_t t = 0; t < tables.size(); ++t) {
        if (alias[t] != t) pos[t] = pos[alias[t]];
    }
    return pos;
}

}  // namespace

LongTable stack_tables(std::span<const StackTable> tables, std::span<const std::size_t> keep_if_any,
                       std::size_t n_symbols) {
    LongTable out;
    const auto pos = time_positions(tables, out.times);
    const std::size_t n_times = out.times.size();

    // kept pairs as a (time, symbol) bitmap, then listed in order
    std::vector<std::uint8_t> kept(n_times * n_symbols, 0);
    for (std::size_t t : keep_if_any) {
        const auto& tab = tables[t];
        const std::size_t rows = tab.ts.size();
        for (std::size_t c = 0; c < tab.symbol.size(); ++c) {
            const double* col = tab.values.column(c);
            const auto s = static_cast<std::size_t>(tab.symbol[c]);
            for (std::size_t r = 0; r < rows; ++r) {
                if (!std::isnan(col[r])) kept[static_cast<std::size_t>(pos[t][r]) * n_symbols + s] = 1;
            }
        }
    }
    for (std::size_t g = 0; g < n_times; ++g) {
        for (std::size_t s = 0; s < n_symbols; ++s) {
            if (kept[g * n_symbols + s]) {
                out.time_code.push_back(static_cast<std::int64_t>(g));
                out.symbol_code.push_back(static_cast<std::int32_t>(s));
            }
        }
    }
    const std::size_t kept_rows = out.time_code.size();
    // row number of each kept pair, to scatter table cells straight into place
    std::vector<std::int64_t> kept_row(n_times * n_symbols, -1);
    for (std::size_t k = 0; k < kept_rows; ++k) {
        kept_row[static_cast<std::size_t>(out.time_code[k]) * n_symbols +
                 static_cast<std::size_t>(out.symbol_code[k])] = static_cast<std::int64_t>(k);
    }
    kept.clear();
    kept.shrink_to_fit();

    out.rows = kept_rows;
    out.cols = tables.size();
    out.values = std::make_unique_for_overwrite<double[]>(kept_rows * tables.size());
    const std::size_t threads = common::threads_for(kept_rows * tables.size(), kCellsPerThread, tables.size());
    common::run_claimed(tables.size(), threads, [&](std::size_t, std::size_t t) {
        const auto& tab = tables[t];
        const std::size_t rows = tab.ts.size();
        double* dst = out.values.get() + t * kept_rows;
        std::fill(dst, dst + kept_rows, kNaN);
        for (std::size_t c = 0; c < tab.symbol.size(); ++c) {
            const double* col = tab.values.column(c);
            const auto s = static_cast<std::size_t>(tab.symbol[c]);
            for (std::size_t r = 0; r < rows; ++r) {
                const std::int64_t k = kept_row[static_cast<std::size_t>(pos[t][r]) * n_symbols + s];
                if (k >= 0) dst[k] = col[r];
            }
        }
    });
    return out;
}

}  // namespace rq::core::data
