#include "core/data/csv.h"

#include "core/common/numeric.h"
#include "core/data/failure.h"
#include "core/data/number.h"
#include "core/data/text_check.h"

#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace rq::core::data {

namespace {

using common::kNaN;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// A line of spaces and tabs only is skipped, as the table library's reader skips it; unlike
// common::is_space, a vertical tab or form feed makes a record there.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_cell_end(char c) { return c == ',' || c == '\n' || c == '\r'; }

// Records and cells of the text as the reader splits them: a record ends at "\n",
// "\r\n" or a lone "\r" outside quotes, and lines of blanks only are skipped. A cell
// that starts with a quote is unquoted (a doubled quote inside stands for one) and goes
// on unquoted after its closing quote; any other cell is taken verbatim.
class RecordReader {
public:
    explicit RecordReader(std::string_view text)
        : text_(text), pos_(text.starts_with(kUtf8Bom) ? kUtf8Bom.size() : 0) {}

    // Moves to the start of the next record; false at the end of the text.
    bool next_record() {
        in_record_ = false;
        while (pos_ < text_.size()) {
            ++line_;
            std::size_t i = pos_;
            while (i < text_.size() && is_blank(text_[i])) ++i;
            if (i < text_.size() && text_[i] != '\n' && text_[i] != '\r') return start_record(pos_);
            if (i == text_.size()) break;
            if (text_[i] == '\n') {
                pos_ = i + 1;
            } else if (i + 1 < text_.size() && text_[i + 1] == '\n') {
                pos_ = i + 2;
            } else if (i + 1 < text_.size() && text_[i + 1] == ',') {
                // the reader drops a delimiter that follows a blank line ended by a lone "\r",
                // and what follows may be a blank line again
                pos_ = i + 2;
            } else {
                pos_ = i + 1;
            }
        }
        pos_ = text_.size();
        return false;
    }

    // The next cell of the current record; false once the record has ended.
    bool next_cell(std::string_view& cell) {
        if (!in_record_) return false;
        if (pos_ < text_.size() && text_[pos_] == '"') return next_quoted_cell(cell);
        const std::size_t end = cell_end(pos_);
        cell = text_.substr(pos_, end - pos_);
        finish_cell(end);
        return true;
    }

    // The next cell when it is a plain decimal (number.h), read without a separate pass
    // to find its end; false, with nothing consumed, when it is not one.
    bool next_plain_decimal(double& out, bool& has_point) {
        const char* const begin = text_.data();
        const char* const q = parse_plain_decimal(begin + pos_, begin + text_.size(), out, has_point);
        if (!q || (q != begin + text_.size() && !is_cell_end(*q))) return false;
        const auto end = static_cast<std::size_t>(q - begin);
        check_length(end);
        finish_cell(end);
        return true;
    }

    bool in_record() const { return in_record_; }
    std::size_t line() const { return line_; }

private:
    bool start_record(std::size_t at) {
        pos_ = record_start_ = at;
        in_record_ = true;
        return true;
    }

    void check_length(std::size_t at) const {
        if (at - record_start_ > kMaxLineBytes) {
            throw DataFailure("ParserError", "line " + std::to_string(line_) + " is longer than " +
                                                 std::to_string(kMaxLineBytes) + " bytes");
        }
    }

    std::size_t cell_end(std::size_t from) const {
        std::size_t end = from;
        while (end < text_.size() && !is_cell_end(text_[end])) ++end;
        check_length(end);
        return end;
    }

    bool next_quoted_cell(std::string_view& cell) {
        quoted_.clear();
        std::size_t i = pos_ + 1;
        for (;;) {
            const std::size_t quote = text_.find('"', i);
            if (quote == std::string_view::npos) {
                throw DataFailure("ParserError", "EOF inside string starting at line " + std::to_string(line_));
            }
            check_length(quote);
            quoted_.append(text_.substr(i, quote - i));
            if (quote + 1 < text_.size() && text_[quote + 1] == '"') {
                quoted_ += '"';
                i = quote + 2;
            } else {
                i = quote + 1;
                break;
            }
        }
        const std::size_t end = cell_end(i);
        quoted_.append(text_.substr(i, end - i));
        cell = quoted_;
        finish_cell(end);
        return true;
    }

    // Past the cell ending at `end`: its delimiter, or its record's terminator.
    void finish_cell(std::size_t end) {
        if (end < text_.size() && text_[end] == ',') {
            pos_ = end + 1;
            return;
        }
        in_record_ = false;
        if (end < text_.size()) end += (text_[end] == '\r' && end + 1 < text_.size() && text_[end + 1] == '\n') ? 2 : 1;
        pos_ = end;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t record_start_ = 0;
    std::size_t line_ = 0;
    bool in_record_ = false;
    std::string quoted_;
};

// A repeated name gets the first of ".1", ".2", ... not taken yet. Each name remembers
// the next suffix to try, and a taken name stays taken, so every candidate is tried at
// most once: linear in the number of names.
void deduplicate(std::vector<std::string>& names) {
    std::unordered_set<std::string> taken;
    std::unordered_map<std::string, std::size_t> next_suffix;
    for (auto& name : names) {
        if (taken.count(name)) {
            std::size_t& k = next_suffix.try_emplace(name, 1).first->second;
            std::string candidate = name + "." + std::to_string(k);
            while (taken.count(candidate)) candidate = name + "." + std::to_string(++k);
            ++k;
            name = std::move(candidate);
        }
        taken.insert(name);
    }
}

struct Header {
    std::vector<std::string> value_names;  // every column but the index, in header order
    std::size_t width = 0;                 // cells, index included
    std::size_t index_col = 0;

    std::size_t slot(std::size_t cell) const { return cell < index_col ? cell : cell - 1; }
};

Header read_header(RecordReader& records, std::string_view index_name) {
    if (!records.next_record()) throw DataFailure("EmptyDataError", "No columns to parse from file");
    std::vector<std::string> names;
    std::string_view cell;
    while (records.next_cell(cell)) {
        if (names.size() == kMaxDayColumns) {
            throw DataFailure("ParserError", "the header has more than " + std::to_string(kMaxDayColumns) + " columns");
        }
        names.emplace_back(cell.empty() ? "Unnamed: " + std::to_string(names.size()) : std::string(cell));
    }
    deduplicate(names);
    Header h;
    h.width = names.size();
    h.index_col = h.width;
    for (std::size_t c = 0; c < h.width && h.index_col == h.width; ++c) {
        if (names[c] == index_name) h.index_col = c;
    }
    if (h.index_col == h.width) throw DataFailure("KeyError", "'" + std::string(index_name) + "'");
    names.erase(names.begin() + static_cast<std::ptrdiff_t>(h.index_col));
    h.value_names = std::move(names);
    return h;
}

// What the reader learns of one value column over all rows, placed or not: a column of
// whole numbers only, missing cells allowed, is read as integers, whose conversion to
// double can differ from the float reading for more than 15 digits.
struct ColumnState {
    bool all_int = true;
    std::vector<std::pair<std::size_t, double>> float_reading;      // grid row, value as a float
    std::optional<std::pair<std::size_t, std::string>> unreadable;  // line and text of its first cell that is no number
};

bool read_index_cell(std::string_view cell, std::int64_t& ts) {
    const auto r = std::from_chars(cell.data(), cell.data() + cell.size(), ts);
    if (r.ec == std::errc() && r.ptr == cell.data() + cell.size()) return true;
    return parse_int64(cell, ts);
}

// One record's cells before the record is placed on the grid.
struct RowCells {
    std::vector<double> values;
    std::vector<std::pair<std::size_t, double>> float_reading;  // column, value as a float
    std::int64_t ts = 0;
    bool ts_ok = false;
    std::string bad_ts;  // the index cell, when it is no whole number
    std::size_t line = 0;
};

double read_value_cell(std::string_view cell, std::size_t column, ColumnState& state, RowCells& row) {
    double v;
    bool has_point = false;
    if (read_plain_decimal(cell, v, has_point)) {
        if (has_point) state.all_int = false;
        return v;
    }
    if (is_missing_marker(cell)) {
        return kNaN;
    }
    // A whole-number column converts each cell exactly rounded; should the column turn out
    // to hold other numbers, the float reading of the cell is kept for the switch.
    std::int64_t whole;
    std::uint64_t big;
    const bool is_whole = plain_int64(cell, whole);
    if (is_whole || plain_uint64(cell, big)) {
        v = is_whole ? static_cast<double>(whole) : static_cast<double>(big);
        double x;
        if (parse_double(cell, x) && x != v) row.float_reading.emplace_back(column, x);
        return v;
    }
    state.all_int = false;
    if (parse_double(cell, v)) return v;
    if (!state.unreadable) state.unreadable.emplace(row.line, std::string(cell));
    return kNaN;
}

[[noreturn]] void fail_too_many_cells(RecordReader& records, const Header& header) {
    const std::size_t line = records.line();
    std::size_t seen = header.width;
    std::string_view cell;
    while (records.next_cell(cell)) ++seen;
    throw DataFailure("ParserError", "Error tokenizing data. C error: Expected " + std::to_string(header.width) +
                                         " fields in line " + std::to_string(line) + ", saw " + std::to_string(seen));
}

// The cells of the current record; trailing cells it lacks are absent.
void read_record(RecordReader& records, const Header& header, std::vector<ColumnState>& state, RowCells& row) {
    row.float_reading.clear();
    row.ts_ok = false;
    row.line = records.line();
    std::size_t c = 0;
    std::string_view cell;
    for (; records.in_record(); ++c) {
        if (c == header.width) fail_too_many_cells(records, header);
        if (c == header.index_col) {
            records.next_cell(cell);
            row.ts_ok = read_index_cell(cell, row.ts);
            if (!row.ts_ok) row.bad_ts = cell;
            continue;
        }
        const std::size_t k = header.slot(c);
        bool has_point = false;
        if (records.next_plain_decimal(row.values[k], has_point)) {
            if (has_point) state[k].all_int = false;
        } else {
            records.next_cell(cell);
            row.values[k] = read_value_cell(cell, k, state[k], row);
        }
    }
    for (; c < header.width; ++c) {
        if (c == header.index_col) {
            row.bad_ts.clear();  // a short row lacking its index cell
            continue;
        }
        const std::size_t k = header.slot(c);
        row.values[k] = kNaN;
    }
}

// Copies the record to its grid row; a record the grid has no free row for is counted in
// `dropped` instead (a repeated timestamp keeps its first row).
void place_record(const RowCells& row, DayTable& day, std::vector<ColumnState>& state, DroppedRows& dropped) {
    if (!row.ts_ok) {
        dropped.add_untimed(row.bad_ts);
        return;
    }
    std::size_t g = 0;
    const GridPlace place = grid_place(day.grid, row.ts, g);
    if (place != GridPlace::on_grid || day.present[g]) {
        const DropReason reason = place == GridPlace::outside_day ? DropReason::outside_day
                                  : place == GridPlace::off_grid  ? DropReason::off_grid
                                                                  : DropReason::repeated;
        dropped.add(reason, row.ts);
        return;
    }
    day.present[g] = 1;
    for (std::size_t k = 0; k < row.values.size(); ++k) day.columns[k][g] = row.values[k];
    for (const auto& [k, x] : row.float_reading) state[k].float_reading.emplace_back(g, x);
}

// Columns that the reader does not keep as integers take their float readings.
void apply_float_readings(const std::vector<ColumnState>& state, DayTable& day) {
    for (std::size_t k = 0; k < state.size(); ++k) {
        if (state[k].all_int) continue;
        for (const auto& [g, x] : state[k].float_reading) day.columns[k][g] = x;
    }
}

}  // namespace

DayTable read_day_csv(std::string_view text, std::string_view index_name, const DayGrid& grid, DroppedRows& dropped,
                      std::vector<UnreadableCell>& unreadable) {
    check_day_text(text);
    RecordReader records(text);
    Header header = read_header(records, index_name);
    const std::size_t width = header.value_names.size();
    DayTable day = empty_day(grid, std::move(header.value_names));
    std::vector<ColumnState> state(width);
    RowCells row;
    row.values.resize(width);
    while (records.next_record()) {
        read_record(records, header, state, row);
        place_record(row, day, state, dropped);
    }
    apply_float_readings(state, day);
    for (std::size_t k = 0; k < width; ++k) {
        if (state[k].unreadable)
            unreadable.push_back({day.names[k], state[k].unreadable->first, state[k].unreadable->second});
    }
    return day;
}

std::string unreadable_cell_text(const UnreadableCell& cell, const std::string& path) {
    return "could not convert string to float: '" + cell.text + "', at line " + std::to_string(cell.line) +
           " of the day file '" + path + "', in column '" + cell.column + "'";
}

}  // namespace rq::core::data
