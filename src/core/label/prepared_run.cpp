/*
 * Builds a day's path tables over every loaded row and only then drops the rows before the start
 * time, so that fills and running totals can draw on earlier rows. prepare_path owns the order,
 * since the intervals feed the price fill and the filled log price feeds the horizon measure. The
 * result keeps the tables, and data() lends them out as views.
 */
#include "core/label/prepared_run.h"

#include "core/label/row_lookup.h"

#include <algorithm>

namespace rq::core::label {

namespace {

// Needs first to be at most t.rows, as the unsigned subtraction would wrap; prepare_path gets it
// from a search within the rows.
template <class T>
common::Matrix<T> rows_from(const common::Matrix<T>& t, std::size_t first) {
    common::Matrix<T> out(t.rows - first, t.cols);
    for (std::size_t j = 0; j < t.cols; ++j) std::copy(t.column(j) + first, t.column(j) + t.rows, out.column(j));
    return out;
}

// Runs that start at or after the first kept row, moved onto the kept rows.
std::vector<Segments> kept_segments(const std::vector<Segments>& all, std::size_t first) {
    std::vector<Segments> out(all.size());
    const auto from = static_cast<std::int64_t>(first);
    for (std::size_t j = 0; j < all.size(); ++j) {
        for (const auto& [a, b] : all[j]) {
            // With first 2, the run (3, 7) becomes (1, 5), while a run starting at row 1 is
            // dropped whole.
            if (a >= from) out[j].emplace_back(a - from, b - from);
        }
    }
    return out;
}

}  // namespace

bool reads_move(ReturnType type, bool is_inner_move) {
    return type != ReturnType::Time && type != ReturnType::Barrier && is_inner_move;
}

PreparedPath prepare_path(const PathInputs& in) {
    PreparedPath p;
    p.type = in.type;
    p.merge_step = in.merge_step;
    p.end_time = in.end_time;
    p.merged = merged_rows(in.ts, in.dump_seconds, in.merge_step);
    BasicSeries basic = basic_series(in.price, p.merged.interval_num);
    // Borrows views of the tables in basic, which must stay in place until cumulative_horizon
    // returns. The move table is passed on only for types that read it.
    const HorizonInputs horizon{in.type,
                                in.is_inner_move,
                                in.is_internal_weighted,
                                in.ts,
                                p.merged.boundary,
                                p.merged.interval_num,
                                basic.log_price.view(),
                                basic.is_valid.view(),
                                reads_move(in.type, in.is_inner_move) ? in.move : ConstView{}};
    Values horizon_cs = cumulative_horizon(horizon);
    const std::vector<Segments> segments = missing_value_segments(in.type, p.merged.boundary, basic.is_valid.view());
    Values funding = cumulative_funding(in.funding_rate, in.funding_time);
    // A row stamped exactly start_time is kept. If every row is earlier, first equals the row
    // count and the cut tables are empty.
    p.first = static_cast<std::size_t>(std::lower_bound(in.ts.begin(), in.ts.end(), in.start_time) - in.ts.begin());
    p.ts.assign(in.ts.begin() + static_cast<std::ptrdiff_t>(p.first), in.ts.end());
    p.is_valid = rows_from(basic.is_valid, p.first);
    p.log_price = rows_from(basic.log_price, p.first);
    // Running totals keep the offset they had gathered by the cut, which cancels wherever two rows
    // are subtracted.
    p.horizon_cs = rows_from(horizon_cs, p.first);
    p.funding = rows_from(funding, p.first);
    p.segments = kept_segments(segments, p.first);
    return p;
}

PathData PreparedPath::data() const {
    PathData d;
    d.type = type;
    d.merge_step = merge_step;
    d.end_time = end_time;
    d.ts = ts;
    d.regular = RowLookup(ts).regular();
    d.horizon_cs = horizon_cs.view();
    d.log_price = log_price.view();
    d.funding = funding.view();
    d.is_valid = is_valid.view();
    // Points at this object's own member, so a PathData taken before a move or copy still refers
    // to the old object.
    d.segments = &segments;
    return d;
}

}  // namespace rq::core::label
