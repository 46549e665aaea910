/*
 * Finds the rows where a column takes a value for the first time and derives row lookups from
 * them. Everything builds on flags(), which the other accessors call when their own result is not
 * there yet; results are kept per column and returned by reference into this object. Building a
 * column writes only to that column's entry, so threads may work on different columns but must not
 * build the same one together.
 */
#include "core/label/first_reach.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

namespace rq::core::label {

namespace {

// Equal keys for values the table library's duplicate test treats as equal.
std::uint64_t value_key(double v) {
    // Any NaN, whatever its bits, maps to one key.
    if (std::isnan(v)) return 0x7ff8000000000000ULL;
    // Negative zero compares equal to 0.0 and is replaced by it, so both give the same bits.
    if (v == 0.0) v = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// True when the values that are not missing never decrease down the column.
bool non_decreasing(const double* values, std::size_t n) {
    double last = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i])) continue;
        if (values[i] < last) return false;
        last = values[i];
    }
    return true;
}

}  // namespace

// A column that never decreases needs only a comparison with the last known value; others go
// through a hash set. For 1, 1, NaN, 2, NaN the flags are 1, 0, 1, 1, 0.
std::vector<std::uint8_t> first_occurrences(const double* values, std::size_t n) {
    std::vector<std::uint8_t> out(n, 0);
    if (non_decreasing(values, n)) {
        // A value is new exactly when it exceeds every earlier one.
        bool seen_nan = false, seen_value = false;
        double last = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double v = values[i];
            if (std::isnan(v)) {
                out[i] = !seen_nan;
                seen_nan = true;
            } else {
                // The first known value has nothing to be compared with, so it counts as new even
                // when it is 0 or negative.
                out[i] = !seen_value || v > last;
                seen_value = true;
                last = v;
            }
        }
        return out;
    }
    std::unordered_set<std::uint64_t> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = seen.insert(value_key(values[i])).second;
    return out;
}

const std::vector<std::uint8_t>& FirstReach::flags(std::size_t col) {
    Column& c = columns_[col];
    if (c.flags.empty() && measure_.rows > 0) c.flags = first_occurrences(measure_.column(col), measure_.rows);
    return c.flags;
}

const std::vector<Pos>& FirstReach::latest(std::size_t col) {
    Column& c = columns_[col];
    if (c.latest.empty()) {
        const auto& f = flags(col);
        c.latest.resize(f.size());
        // Row 0 is always a first occurrence, so starting at 0 is exact. Flags 1, 0, 1, 0 give 0,
        // 0, 2, 2.
        Pos last = 0;
        for (std::size_t i = 0; i < f.size(); ++i) {
            if (f[i]) last = static_cast<Pos>(i);
            c.latest[i] = last;
        }
    }
    return c.latest;
}

const std::vector<Pos>& FirstReach::next(std::size_t col) {
    Column& c = columns_[col];
    if (c.next.empty()) {
        const auto& f = flags(col);
        c.next.resize(f.size());
        Pos following = -1;
        // Walking upwards and storing before looking at the row's own flag keeps the result
        // strictly after the row. Flags 1, 0, 1, 0 give 2, 2, 2, 3, the last row falling back to
        // itself.
        for (std::size_t i = f.size(); i-- > 0;) {
            c.next[i] = following < 0 ? static_cast<Pos>(i) : following;
            if (f[i]) following = static_cast<Pos>(i);
        }
    }
    return c.next;
}

const std::vector<Pos>& FirstReach::previous(std::size_t col) {
    Column& c = columns_[col];
    if (c.previous.empty()) {
        const auto& f = flags(col);
        c.previous.resize(f.size());
        Pos preceding = -1;
        for (std::size_t i = 0; i < f.size(); ++i) {
            // Stored before the row's own flag counts, so a first-reach row gets the one before
            // it: flags 1, 0, 1, 0 give 0, 0, 0, 2.
            c.previous[i] = preceding < 0 ? static_cast<Pos>(i) : preceding;
            if (f[i]) preceding = static_cast<Pos>(i);
        }
    }
    return c.previous;
}

const FirstReach::Candidates& FirstReach::candidates(std::size_t col) {
    Column& c = columns_[col];
    // A separate flag is needed because a column of missing values has an empty list even once
    // built.
    if (c.has_candidates) return c.candidates;
    const double* measure = measure_.column(col);
    const auto& f = flags(col);
    // Collected in a local first, so a throw leaves the column unbuilt and a later call checks it
    // again.
    Candidates found;
    double last = -INFINITY;
    for (std::size_t i = 0; i < measure_.rows; ++i) {
        if (std::isnan(measure[i])) continue;
        if (measure[i] < last) {
            throw std::invalid_argument("only support horizon measures that do not decrease down each column");
        }
        last = measure[i];
        if (f[i]) {
            found.rows.push_back(static_cast<Pos>(i));
            found.values.push_back(measure[i]);
        }
    }
    c.candidates = std::move(found);
    c.has_candidates = true;
    return c.candidates;
}

}  // namespace rq::core::label
