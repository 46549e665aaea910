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

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Plain decimals ([-]digits[.digits], at most 15 digits) from `p`: the mantissa and the
// power of ten are exact doubles, so one division gives the correctly rounded value.
// Returns the end of the number, or nullptr when the text needs the general parser.
inline const char* fast_decimal(const char* p, const char* end, double& out, bool& has_point) {
    const bool neg = p < end && *p == '-';
    if (neg) ++p;
    std::uint64_t m = 0;
    int digits = 0, frac = 0;
    while (p < end && static_cast<unsigned>(*p - '0') < 10) {
        m = m * 10 + static_cast<unsigned>(*p - '0');
        ++p;
        ++digits;
    }
    has_point = p < end && *p == '.';
    if (has_point) {
        ++p;
        const char* first = p;
        while (p < end && static_cast<unsigned>(*p - '0') < 10) {
            m = m * 10 + static_cast<unsigned>(*p - '0');
            ++p;
            ++digits;
        }
        frac = static_cast<int>(p - first);
    }
    if (digits == 0 || digits > 15) return nullptr;
    const double v = frac ? static_cast<double>(m) / kPow10[frac] : static_cast<double>(m);
    out = neg ? -v : v;
    return p;
}

inline bool is_cell_end(const char* q, const char* end) { return q == end || *q == ',' || *q == '\n' || *q == '\r'; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return static_cast<unsigned>(c - '0') < 10; }

// Powers of ten 1e0 ... 1e308, each the nearest double.
const std::vector<double>& powers_of_ten() {
    static const std::vector<double> table = [] {
        std::vector<double> t(309);
        for (int k = 0; k <= 308; ++k) {
            const std::string text = "1e" + std::to_string(k);
            std::from_chars(text.data(), text.data() + text.size(), t[static_cast<std::size_t>(k)]);
        }
        return t;
    }();
    return table;
}

// The float conversion of the usual CSV reader's default mode, so that cells give the
// very same doubles: at most 17 leading digits (leading zeros included) are accumulated
// in a double, later digits only shift the decimal exponent, and the exponent is applied
// with one multiplication or division by a power of ten (two below 1e-308). It is exact
// for up to 15 digits and may differ from the nearest double beyond that.
bool reader_strtod(std::string_view s, double& out) {
    const auto& e = powers_of_ten();
    const char* p = s.data();
    const char* const end = p + s.size();
    while (p < end && is_space(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
    double number = 0.0;
    int exponent = 0, digits = 0;
    for (; p < end && is_digit(*p); ++p) {
        if (digits < 17) {
            number = number * 10. + (*p - '0');
            ++digits;
        } else {
            ++exponent;
        }
    }
    if (p < end && *p == '.') {
        ++p;
        int decimals = 0;
        for (; p < end && digits < 17 && is_digit(*p); ++p, ++digits, ++decimals) number = number * 10. + (*p - '0');
        while (p < end && is_digit(*p)) ++p;
        exponent -= decimals;
    }
    if (digits == 0) return false;
    if (negative) number = -number;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* mark = p++;
        bool minus = false;
        if (p < end && (*p == '-' || *p == '+')) minus = *p++ == '-';
        int n = 0, nd = 0;
        for (; p < end && nd < 17 && is_digit(*p); ++p, ++nd) n = n * 10 + (*p - '0');
        exponent += minus ? -n : n;
        if (nd == 0) p = mark;
    }
    if (exponent > 308) return false;
    if (exponent > 0) {
        number *= e[static_cast<std::size_t>(exponent)];
    } else if (exponent < -308) {
        if (exponent < -616) {
            number = 0.;
        } else {
            number /= e[static_cast<std::size_t>(-308 - exponent)];
            number /= e[308];
        }
    } else {
        number /= e[static_cast<std::size_t>(-exponent)];
    }
    if (std::isinf(number)) return false;
    while (p < end && is_space(*p)) ++p;
    if (p != end) return false;
    out = number;
    return true;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
}

// A value cell as a double: the reader's conversion, its infinity words, and otherwise
// the general number syntax (overflowing exponents, "NAN" and the like).
bool parse_double(std::string_view s, double& out) {
    if (reader_strtod(s, out)) return true;
    if (iequals(s, "inf") || iequals(s, "+inf") || iequals(s, "infinity") || iequals(s, "+infinity")) {
        out = std::numeric_limits<double>::infinity();
        return true;
    }
    if (iequals(s, "-inf") || iequals(s, "-infinity")) {
        out = -std::numeric_limits<double>::infinity();
        return true;
    }
    std::string_view t = trim(s);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return false;
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    if (r.ptr != t.data() + t.size()) return false;
    if (r.ec == std::errc::result_out_of_range) out = std::strtod(std::string(t).c_str(), nullptr);
    return r.ec == std::errc() || r.ec == std::errc::result_out_of_range;
}

// A cell written as a whole number that fits int64 (the reader keeps such columns as
// integers when every cell is one).
bool plain_int64(std::string_view s, std::int64_t& out) {
    std::string_view t = s;
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    auto r = std::from_chars(t.data(), t.data() + t.size(), out);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size();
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

// One value cell by the general path; `state` learns whether the column stays integral.
template <class State>
double read_value(std::string_view cell, std::size_t row, State& state, std::optional<std::string>& bad_text) {
    if (is_missing_marker(cell)) {
        state.any_missing = true;
        return kNaN;
    }
    std::int64_t whole;
    if (plain_int64(cell, whole)) {
        const double v = static_cast<double>(whole);
        double x;
        if (parse_double(cell, x) && x != v) state.read_as_float.emplace_back(row, x);
        return v;
    }
    state.all_int = false;
    double v;
    if (parse_double(cell, v)) return v;
    if (!bad_text) bad_text = std::string(cell);
    return kNaN;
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
    std::size_t pos = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;  // a UTF-8 byte-order mark is not part of the header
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
    pos = std::min(pos, text.size());
    const std::size_t line_guess = static_cast<std::size_t>(std::count(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(), '\n')) + 1;
    out.columns.assign(out.names.size(), {});

    const std::size_t value_cols = out.names.size();
    for (auto& col : out.columns) col.resize(line_guess);
    out.ts.resize(line_guess);
    out.ts_ok.resize(line_guess);
    // A column of whole numbers only, none missing, is read as integers, whose conversion
    // to double can differ from the float reading for more than 15 digits.
    struct ColumnState {
        bool all_int = true;
        bool any_missing = false;
        std::vector<std::pair<std::size_t, double>> read_as_float;
    };
    std::vector<ColumnState> state(value_cols);
    std::vector<double*> dst(value_cols);
    for (std::size_t k = 0; k < value_cols; ++k) dst[k] = out.columns[k].data();

    const char* p = text.data() + std::min(pos, text.size());
    const char* const end = text.data() + text.size();
    std::size_t line_no = 1, r = 0;
    std::string quoted;
    while (p < end) {
        ++line_no;
        if (*p == '\n' || (*p == '\r' && p + 1 < end && p[1] == '\n')) {  // blank line
            p += *p == '\n' ? 1 : 2;
            continue;
        }
        std::size_t c = 0;
        bool ts_ok = false;
        std::int64_t ts = 0;
        for (;;) {
            if (c >= ncells) {
                std::size_t seen = c;
                const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
                for (const char* q = p - 1; q < (eol ? eol : end); ++q) seen += *q == ',';
                throw DataFailure("ParserError", "Error tokenizing data. C error: Expected " + std::to_string(ncells) +
                                                     " fields in line " + std::to_string(line_no) + ", saw " +
                                                     std::to_string(seen));
            }
            const char* q = nullptr;
            double v = 0;
            if (c == index_col) {
                auto res = std::from_chars(p, end, ts);
                if (res.ec == std::errc() && is_cell_end(res.ptr, end)) {
                    q = res.ptr;
                    ts_ok = true;
                }
            } else if (p < end && *p != '"') {
                bool has_point = false;
                q = fast_decimal(p, end, v, has_point);
                if (q && !is_cell_end(q, end)) q = nullptr;
                if (q && has_point) state[slot[c]].all_int = false;
            }
            if (!q) {  // the general path: find the cell, then read it
                std::string_view cell;
                if (p < end && *p == '"') {
                    CellReader reader(std::string_view(p, static_cast<std::size_t>(end - p)));
                    reader.next(cell);
                    quoted.assign(cell);
                    cell = quoted;
                    q = p + 1;
                    while (q < end && !(*q == '"' && (q + 1 == end || q[1] != '"'))) q += (*q == '"') ? 2 : 1;
                    if (q < end) ++q;
                    while (!is_cell_end(q, end)) ++q;
                } else {
                    q = p;
                    while (!is_cell_end(q, end)) ++q;
                    cell = std::string_view(p, static_cast<std::size_t>(q - p));
                }
                if (c == index_col) {
                    ts_ok = parse_int64(cell, ts);
                } else {
                    v = read_value(cell, r, state[slot[c]], out.bad_text);
                }
            }
            if (c != index_col) dst[slot[c]][r] = v;
            ++c;
            if (q < end && *q == ',') {
                p = q + 1;
                continue;
            }
            if (q < end && *q == '\r') ++q;
            p = (q < end && *q == '\n') ? q + 1 : end;
            break;
        }
        for (; c < ncells; ++c) {
            if (c == index_col) continue;
            dst[slot[c]][r] = kNaN;
            state[slot[c]].any_missing = true;
        }
        out.ts[r] = ts;
        out.ts_ok[r] = ts_ok ? 1 : 0;
        ++r;
    }
    out.rows = r;
    for (std::size_t k = 0; k < value_cols; ++k) {
        if (state[k].all_int && !state[k].any_missing) continue;
        for (const auto& [row, x] : state[k].read_as_float) out.columns[k][row] = x;
    }
    for (auto& col : out.columns) col.resize(r);
    out.ts.resize(r);
    out.ts_ok.resize(r);
    return out;
}

}  // namespace rq::core::data
