#include "core/data/csv.h"

#include "core/data/failure.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace rq::core::data {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Texts read as missing values by default by the usual CSV readers.
bool is_missing_marker(std::string_view s) {
    static const std::array<std::string_view, 19> markers = {
        "",      "#N/A", "#N/A N/A", "#NA", "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
        "<NA>",  "N/A",  "NA",       "NULL", "NaN",    "None",     "n/a",  "nan",  "null"};
    return std::find(markers.begin(), markers.end(), s) != markers.end();
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool parse_double(std::string_view s, double& out) {
    const char* first = s.data();
    const char* last = s.data() + s.size();
    auto r = std::from_chars(first, last, out);
    if (r.ec == std::errc() && r.ptr == last) return true;
    if (r.ec == std::errc::result_out_of_range && r.ptr == last) {
        // from_chars leaves `out` alone on overflow/underflow; give the rounded value
        out = std::strtod(std::string(s).c_str(), nullptr);
        return true;
    }
    std::string_view t = trim(s);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.size() == s.size() || t.empty()) return false;
    return parse_double(t, out);
}

bool parse_int64(std::string_view s, std::int64_t& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return true;
    double d = 0;
    if (is_missing_marker(s) || !parse_double(s, d)) return false;
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 9.2e18) return false;
    out = static_cast<std::int64_t>(d);
    return true;
}

// Cursor over one line's cells; quoted cells lose their quotes (doubled quotes inside
// become one), everything else is taken verbatim.
class CellReader {
public:
    explicit CellReader(std::string_view line) : line_(line) {}
    bool next(std::string_view& cell) {
        if (done_) return false;
        if (pos_ < line_.size() && line_[pos_] == '"') return next_quoted(cell);
        std::size_t end = line_.find(',', pos_);
        if (end == std::string_view::npos) {
            cell = line_.substr(pos_);
            done_ = true;
        } else {
            cell = line_.substr(pos_, end - pos_);
            pos_ = end + 1;
        }
        return true;
    }

private:
    bool next_quoted(std::string_view& cell) {
        scratch_.clear();
        std::size_t i = pos_ + 1;
        for (; i < line_.size(); ++i) {
            if (line_[i] == '"') {
                if (i + 1 < line_.size() && line_[i + 1] == '"') {
                    scratch_ += '"';
                    ++i;
                } else {
                    ++i;
                    break;
                }
            } else {
                scratch_ += line_[i];
            }
        }
        std::size_t end = line_.find(',', i);
        if (end == std::string_view::npos) {
            done_ = true;
        } else {
            pos_ = end + 1;
        }
        cell = scratch_;
        return true;
    }

    std::string_view line_;
    std::size_t pos_ = 0;
    bool done_ = false;
    std::string scratch_;
};

std::string_view next_line(std::string_view text, std::size_t& pos) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Header names, a repeated name getting ".1", ".2", ... as the usual readers do.
std::vector<std::string> read_header(std::string_view line) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    CellReader cells(line);
    std::string_view cell;
    while (cells.next(cell)) {
        std::string name(cell);
        if (seen.count(name)) {
            for (int k = 1;; ++k) {
                std::string candidate = name + "." + std::to_string(k);
                if (!seen.count(candidate)) {
                    name = candidate;
                    break;
                }
            }
        }
        seen.insert(name);
        names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

DayCsv parse_day_csv(std::string_view text, std::string_view index_name) {
    std::size_t pos = 0;
    std::string_view header;
    while (pos < text.size()) {
        header = next_line(text, pos);
        if (!header.empty()) break;
    }
    if (header.empty()) throw DataFailure("EmptyDataError", "No columns to parse from file");

    std::vector<std::string> all_names = read_header(header);
    const std::size_t ncells = all_names.size();
    std::size_t index_col = ncells;
    for (std::size_t c = 0; c < ncells; ++c) {
        if (all_names[c] == index_name) {
            index_col = c;
            break;
        }
    }
    if (index_col == ncells) throw DataFailure("KeyError", "'" + std::string(index_name) + "'");

    DayCsv out;
    // value column of each cell position (index column: none)
    std::vector<std::size_t> slot(ncells, ncells);
    for (std::size_t c = 0; c < ncells; ++c) {
        if (c == index_col) continue;
        slot[c] = out.names.size();
        out.names.push_back(all_names[c]);
    }
    const std::size_t line_guess = static_cast<std::size_t>(std::count(text.begin() + pos, text.end(), '\n')) + 1;
    out.columns.assign(out.names.size(), {});
    for (auto& col : out.columns) col.reserve(line_guess);
    out.ts.reserve(line_guess);
    out.ts_ok.reserve(line_guess);

    std::size_t line_no = 1;
    while (pos < text.size()) {
        std::string_view line = next_line(text, pos);
        ++line_no;
        if (line.empty()) continue;
        CellReader cells(line);
        std::string_view cell;
        std::size_t c = 0;
        std::int64_t ts = 0;
        bool ts_ok = false;
        while (cells.next(cell)) {
            if (c >= ncells) {
                std::size_t seen = c + 1;
                while (cells.next(cell)) ++seen;
                throw DataFailure("ParserError", "Error tokenizing data. C error: Expected " + std::to_string(ncells) +
                                                     " fields in line " + std::to_string(line_no) + ", saw " +
                                                     std::to_string(seen));
            }
            if (c == index_col) {
                ts_ok = parse_int64(cell, ts);
            } else {
                double v;
                if (!parse_double(cell, v)) {
                    if (!is_missing_marker(cell) && !out.bad_text) out.bad_text = std::string(cell);
                    v = kNaN;
                }
                out.columns[slot[c]].push_back(v);
            }
            ++c;
        }
        for (; c < ncells; ++c) {
            if (c != index_col) out.columns[slot[c]].push_back(kNaN);
        }
        out.ts.push_back(ts);
        out.ts_ok.push_back(ts_ok ? 1 : 0);
        ++out.rows;
    }
    return out;
}

}  // namespace rq::core::data
