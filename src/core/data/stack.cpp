#include "core/data/stack.h"

#include "core/common/numeric.h"
#include "core/common/threads.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

namespace rq::core::data {

namespace {

using common::kNaN;

// Cells of the long table below which another thread costs more than it saves.
constexpr std::size_t kCellsPerThread = std::size_t{1} << 16;

bool same_times(std::span<const std::int64_t> a, std::span<const std::int64_t> b) {
    return a.size() == b.size() && (a.data() == b.data() || std::equal(a.begin(), a.end(), b.begin()));
}

// Per table: the position in `times` of each of its rows, set for the first table of each
// set of timestamps (`alias[t]` names that table, for every table t).
std::vector<std::vector<std::int64_t>> time_positions(std::span<const StackTable> tables,
                                                      std::vector<std::int64_t>& times,
                                                      std::vector<std::size_t>& alias) {
    times.clear();
    std::vector<std::size_t> distinct;  // tables whose timestamps differ from every earlier one
    alias.assign(tables.size(), 0);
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
    return pos;
}

// The cells of one symbol's column, in a table of one set of timestamps, that land in the
// long table: their rows in the table and in the long table, in the table's row order.
struct Landings {
    std::vector<std::size_t> from, to;
};

// landings[a][s]: the landings of symbol s in the tables whose timestamps are those of table
// a (a first table of its set), for the symbols those tables hold. Most pairs are not kept
// (a sampled day keeps few rows): the tables then copy only the cells that land.
std::vector<std::vector<Landings>> landings_of(std::span<const StackTable> tables,
                                               const std::vector<std::vector<std::int64_t>>& pos,
                                               const std::vector<std::size_t>& alias,
                                               const std::vector<std::int64_t>& kept_row, std::size_t n_symbols) {
    std::vector<std::vector<Landings>> out(tables.size());
    std::vector<std::pair<std::size_t, std::size_t>> wanted;  // (first table of the set, symbol)
    for (std::size_t t = 0; t < tables.size(); ++t) {
        std::vector<Landings>& set = out[alias[t]];
        if (set.empty()) set.resize(n_symbols);
    }
    std::vector<std::vector<char>> needed(tables.size());
    for (std::size_t t = 0; t < tables.size(); ++t) {
        std::vector<char>& need = needed[alias[t]];
        if (need.empty()) need.assign(n_symbols, 0);
        for (std::int32_t s : tables[t].symbol) {
            char& n = need[static_cast<std::size_t>(s)];
            if (!n) wanted.emplace_back(alias[t], static_cast<std::size_t>(s));
            n = 1;
        }
    }
    std::size_t cells = 0;  // looked up, one per row of each wanted column
    for (const auto& w : wanted) cells += pos[w.first].size();
    const std::size_t threads = common::threads_for(cells, kCellsPerThread, wanted.size());
    common::run_claimed(wanted.size(), threads, [&](std::size_t, std::size_t w) {
        const auto [a, s] = wanted[w];
        const std::vector<std::int64_t>& p = pos[a];
        Landings& l = out[a][s];
        for (std::size_t r = 0; r < p.size(); ++r) {
            const std::int64_t k = kept_row[static_cast<std::size_t>(p[r]) * n_symbols + s];
            if (k < 0) continue;
            l.from.push_back(r);
            l.to.push_back(static_cast<std::size_t>(k));
        }
    });
    return out;
}

}  // namespace

LongTable stack_tables(std::span<const StackTable> tables, std::span<const std::size_t> keep_if_any,
                       std::size_t n_symbols) {
    LongTable out;
    std::vector<std::size_t> alias;
    const auto pos = time_positions(tables, out.times, alias);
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
                if (!std::isnan(col[r])) kept[static_cast<std::size_t>(pos[alias[t]][r]) * n_symbols + s] = 1;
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
    const std::vector<std::vector<Landings>> landings = landings_of(tables, pos, alias, kept_row, n_symbols);

    out.rows = kept_rows;
    out.cols = tables.size();
    out.values = std::make_unique_for_overwrite<double[]>(kept_rows * tables.size());
    const std::size_t threads = common::threads_for(kept_rows * tables.size(), kCellsPerThread, tables.size());
    common::run_claimed(tables.size(), threads, [&](std::size_t, std::size_t t) {
        const auto& tab = tables[t];
        double* dst = out.values.get() + t * kept_rows;
        std::fill(dst, dst + kept_rows, kNaN);
        for (std::size_t c = 0; c < tab.symbol.size(); ++c) {
            const double* col = tab.values.column(c);
            const Landings& l = landings[alias[t]][static_cast<std::size_t>(tab.symbol[c])];
            for (std::size_t i = 0; i < l.from.size(); ++i) dst[l.to[i]] = col[l.from[i]];
        }
    });
    return out;
}

LongTable join_parts(std::vector<LongPart> parts) {
    LongTable out;
    for (const auto& p : parts) out.times.insert(out.times.end(), p.table.times.begin(), p.table.times.end());
    std::sort(out.times.begin(), out.times.end());
    out.times.erase(std::unique(out.times.begin(), out.times.end()), out.times.end());
    out.cols = parts.empty() ? 0 : parts.front().table.cols;

    // every part's rows as (time, symbol) keys in the joined table, then in key order
    struct Row {
        std::int64_t time;
        std::int32_t symbol;
        std::uint32_t part;
        std::size_t row;
    };
    std::vector<Row> rows;
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const LongTable& t = parts[p].table;
        std::vector<std::int64_t> at(t.times.size());
        for (std::size_t i = 0; i < at.size(); ++i)
            at[i] = std::lower_bound(out.times.begin(), out.times.end(), t.times[i]) - out.times.begin();
        for (std::size_t k = 0; k < t.rows; ++k) {
            rows.push_back({at[static_cast<std::size_t>(t.time_code[k])],
                            parts[p].rank[static_cast<std::size_t>(t.symbol_code[k])], static_cast<std::uint32_t>(p),
                            k});
        }
    }
    std::sort(rows.begin(), rows.end(),
              [](const Row& a, const Row& b) { return std::tie(a.time, a.symbol) < std::tie(b.time, b.symbol); });
    out.rows = rows.size();
    out.time_code.reserve(out.rows);
    out.symbol_code.reserve(out.rows);
    for (const Row& r : rows) {
        out.time_code.push_back(r.time);
        out.symbol_code.push_back(r.symbol);
    }
    out.values = std::make_unique_for_overwrite<double[]>(out.rows * out.cols);
    const std::size_t threads = common::threads_for(out.rows * out.cols, kCellsPerThread, out.cols);
    common::run_claimed(out.cols, threads, [&](std::size_t, std::size_t c) {
        double* dst = out.values.get() + c * out.rows;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const LongTable& t = parts[rows[i].part].table;
            dst[i] = t.values[c * t.rows + rows[i].row];
        }
    });
    return out;
}

}  // namespace rq::core::data
