// The long table of a features map: a row per (timestamp, symbol) pair that carries a label,
// a column per basic, feature and label table. The daily pipeline may reshape a day by groups
// of its symbols and join the groups' parts, as the same table.
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/constants.h"
#include "bind/data/data.h"
#include "bind/frame.h"
#include "bind/interop.h"
#include "core/data/stack.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace rq::bind {

namespace {

namespace core = rq::core::data;
using data::time_index;

// A long table with what its frame is made of: its symbols in ascending order (the ranks its
// rows name), its columns and the names of its two index levels.
struct LongFrame {
    core::LongTable table;
    py::list symbols, columns;
    py::object time_name, symbol_name;
};

LongFrame long_frame(py::handle features_map) {
    py::list keys(py::reinterpret_borrow<py::object>(features_map));
    py::list required(constants().attr("get_basic_features")());
    for (py::handle name : calls::get_required_cols(keys)) required.append(name);
    py::list ret_cols(calls::get_required_cols(keys, "label"));

    std::vector<py::object> frames;
    for (py::handle name : required) frames.push_back(features_map[name]);
    // symbols ranked in ascending order, so (time, rank) order is (time, symbol) order
    py::set all_symbols;
    for (const auto& f : frames) all_symbols.attr("update")(f.attr("columns"));
    py::list symbols = builtin("sorted")(all_symbols);
    py::dict rank;
    for (std::size_t i = 0; i < symbols.size(); ++i) rank[symbols[i]] = py::int_(i);

    std::vector<HeldView> views;
    std::vector<std::vector<std::int64_t>> times;
    std::vector<std::vector<std::int32_t>> ranks;
    std::vector<core::StackTable> tables;
    for (const auto& f : frames) {
        views.push_back(column_major_values(f));
        times.push_back(index_as_int64(f.attr("index")));
        std::vector<std::int32_t> r;
        for (py::handle c : f.attr("columns")) r.push_back(rank[c].cast<std::int32_t>());
        ranks.push_back(std::move(r));
    }
    for (std::size_t i = 0; i < frames.size(); ++i) tables.push_back({times[i], ranks[i], views[i]});
    std::vector<std::size_t> keep_if_any;
    for (py::handle name : ret_cols) {
        for (std::size_t i = 0; i < required.size(); ++i) {
            if (py::reinterpret_borrow<py::object>(name).equal(required[i])) {
                keep_if_any.push_back(i);
                break;
            }
        }
    }
    py::object first = frames.front();
    return {core::stack_tables(tables, keep_if_any, symbols.size()), symbols, required,
            first.attr("index").attr("name"), first.attr("columns").attr("name")};
}

py::object long_dataframe(LongFrame f) {
    py::object pd = root_global("pd");
    py::object time_level = time_index(std::move(f.table.times), py::none());
    py::object symbol_level = pd.attr("Index")(f.symbols, py::arg("dtype") = "object");
    py::object time_codes = owned_array(std::move(f.table.time_code));
    std::vector<std::int64_t> symbol_code(f.table.symbol_code.begin(), f.table.symbol_code.end());
    py::object index = pd.attr("MultiIndex")(
        py::arg("levels") = py::make_tuple(time_level, symbol_level),
        py::arg("codes") = py::make_tuple(time_codes, owned_array(std::move(symbol_code))),
        py::arg("names") = py::make_tuple(f.time_name, f.symbol_name), py::arg("verify_integrity") = false);
    return make_dataframe(std::move(f.table.values), f.table.rows, f.table.cols, index,
                          pd.attr("Index")(f.columns, py::arg("dtype") = "object"));
}

py::object transform_features_map_to_full_features_df(py::handle features_map) {
    return long_dataframe(long_frame(features_map));
}

// ---- a day's long table by groups of its symbols --------------------------------------

constexpr const char* kLongPart = "ravelquist long table part";

// The long table of a features map holding some of the day's symbols, kept until joined.
py::object long_part(py::handle features_map) {
    auto part = std::make_unique<LongFrame>(long_frame(features_map));
    py::capsule held(part.get(), kLongPart,
                     [](PyObject* o) { delete static_cast<LongFrame*>(PyCapsule_GetPointer(o, kLongPart)); });
    part.release();
    return held;
}

LongFrame& part_of(py::handle part) {
    if (!PyCapsule_IsValid(part.ptr(), kLongPart)) throw py::type_error("not a part of a long table");
    return *static_cast<LongFrame*>(PyCapsule_GetPointer(part.ptr(), kLongPart));
}

std::vector<LongFrame*> frames_of(py::handle parts) {
    std::vector<LongFrame*> frames;
    for (py::handle p : parts) frames.push_back(&part_of(p));
    return frames;
}

// The symbols of the one long table the parts make, in ascending order; none where they make
// none: no part, other columns or level names, or a symbol in two parts.
std::optional<py::list> joined_symbols(const std::vector<LongFrame*>& frames) {
    if (frames.empty()) return std::nullopt;
    const LongFrame& first = *frames.front();
    py::set all;
    std::size_t count = 0;
    for (const LongFrame* f : frames) {
        if (!f->columns.equal(first.columns) || !f->time_name.equal(first.time_name) ||
            !f->symbol_name.equal(first.symbol_name)) {
            return std::nullopt;
        }
        all.attr("update")(f->symbols);
        count += f->symbols.size();
    }
    if (py::len(all) != count) return std::nullopt;
    return py::list(builtin("sorted")(all));
}

bool long_parts_joinable(py::handle parts) { return joined_symbols(frames_of(parts)).has_value(); }

// The parts' long table, as the map of all their symbols would give it. A joined part is
// emptied.
py::object join_long_parts(py::handle parts) {
    const std::vector<LongFrame*> frames = frames_of(parts);
    const std::optional<py::list> all = joined_symbols(frames);
    if (!all) throw py::value_error("the parts do not make one long table");
    const LongFrame& first = *frames.front();
    const py::list& symbols = *all;
    py::dict rank;
    for (std::size_t i = 0; i < symbols.size(); ++i) rank[symbols[i]] = py::int_(i);
    std::vector<core::LongPart> joined;
    for (LongFrame* f : frames) {
        core::LongPart part{std::exchange(f->table, {}), {}};
        for (py::handle s : f->symbols) part.rank.push_back(rank[s].cast<std::int32_t>());
        joined.push_back(std::move(part));
    }
    return long_dataframe(
        {core::join_parts(std::move(joined)), symbols, first.columns, first.time_name, first.symbol_name});
}

}  // namespace

void data::define_long_table(Body& body, Body& root) {
    body.def("transform_features_map_to_full_features_df(features_map)", transform_features_map_to_full_features_df);
    // Private, at the root: the daily pipeline reshapes a day by groups of its symbols with these.
    root.def("_long_part(features_map)", long_part);
    root.def("_long_parts_joinable(parts)", long_parts_joinable);
    root.def("_join_long_parts(parts)", join_long_parts);
}

}  // namespace rq::bind
