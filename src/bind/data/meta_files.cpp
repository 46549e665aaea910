// The two JSON files of meta_info beside the day files: the names map (trade symbol to its
// reference symbol) and a day's turnovers. Their paths, and the kinds their entries must be,
// checked as they are read so that a wrong entry is named with its file and key.
#include "bind/data/data.h"

#include <cmath>
#include <string>

namespace rq::bind::data {

namespace {

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// The repr keeps text and numbers apart in a message: the text 1 shows as '1' with quotes, the
// number as a bare 1.
std::string shown(py::handle value) { return py::repr(value).cast<std::string>(); }

// A turnover is a number, or null for none; a bool is no turnover.
bool is_turnover(py::handle value) {
    if (value.is_none()) return true;
    // Python's bool is a subclass of int, so PyLong_Check below would accept True as a number;
    // this test has to come first.
    if (PyBool_Check(value.ptr())) return false;
    return PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr());
}

}  // namespace

py::str names_map_path(py::handle data_dir, py::handle exchange) {
    return py::str(folder_text(data_dir, "data_dir") + py::str("/") + py::str(kNamesMapFolder) + py::str("/") +
                   py::str(exchange) + py::str(kNamesMapSuffix));
}

// For the mapping spot this gives 'spot_symbol_map' of '<path>', the same member name that
// names_map_member looks up.
std::string names_map_place(py::handle mapping, const py::str& path) {
    return shown(py::str(mapping) + py::str("_symbol_map")) + " of '" + path.cast<std::string>() + "'";
}

// Checks from the outside in: the file's top level, then the member, then the member's own type.
// The dict returned is the one inside parsed, not a copy, and its entries are still unchecked;
// check_names_entry judges them one at a time.
py::object names_map_member(py::handle parsed, py::handle mapping, const py::str& path) {
    const std::string file = "'" + path.cast<std::string>() + "'";
    if (!py::isinstance<py::dict>(parsed)) {
        throw py::type_error("the names map " + file + " holds " + type_name(parsed) +
                             ", not an object of maps (\"spot_symbol_map\": {...})");
    }
    py::str member = py::str(mapping) + py::str("_symbol_map");
    if (!parsed.contains(member)) {
        std::string held;
        for (py::handle key : parsed) {
            const std::string name = py::str(key);
            const std::string suffix = "_symbol_map";
            // The length test keeps the subtraction from wrapping below zero and skips a bare
            // "_symbol_map", which would leave an empty mapping. "spot_symbol_map" has 15
            // characters against the suffix's 11, so the comparison starts at 4 and the mapping
            // offered is 'spot'.
            if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            held += (held.empty() ? "" : ", ") + shown(key) + " (mapping " +
                    shown(py::str(name.substr(0, name.size() - suffix.size()))) + ")";
        }
        throw py::key_error(
            "mapping " + shown(mapping) + " names the map " + shown(member) + ", which the names map " + file +
            " does not hold; " +
            (held.empty() ? std::string("it holds no map named <mapping>_symbol_map") : "it holds " + held));
    }
    py::object map = parsed[member];
    if (!py::isinstance<py::dict>(map)) {
        throw py::type_error(shown(member) + " of the names map " + file + " is a " + type_name(map) +
                             ", not a map of trade symbols to their reference symbols");
    }
    return map;
}

// Only text passes, so a JSON null is refused here while the text 'NULL' is a valid entry.
void check_names_entry(py::handle trade_symbol, py::handle value) {
    if (PyUnicode_Check(value.ptr())) return;
    throw py::type_error("the names map's entry " + shown(trade_symbol) + " is " + shown(value) + " (" +
                         type_name(value) +
                         "), not text: an entry is 'NULL' (delisted), '' (its reference symbol delisted) or the "
                         "reference symbol");
}

// Throws at the first wrong record; otherwise returns the symbols whose turnover is NaN, in record
// order and with repeats kept. An empty list of records gives an empty result.
py::list check_turnover_records(py::handle records, const py::str& path) {
    py::list nan_turnovers;
    const std::string file = "the turnovers file '" + path.cast<std::string>() + "'";
    if (!py::isinstance<py::list>(records)) {
        throw py::type_error(file + " holds " + type_name(records) + " under its market, not a list of records");
    }
    for (py::handle record : records) {
        if (!py::isinstance<py::dict>(record)) {
            throw py::type_error(file + " holds the record " + shown(record) + ", not an object");
        }
        if (!record.contains("symbol")) continue;  // a record without its symbol is refused by the table's index
        py::object symbol = record["symbol"];
        // The symbol is checked before the turnover because the turnover's error names the record
        // by it.
        if (!PyUnicode_Check(symbol.ptr())) {
            throw py::type_error(file + " holds a record whose symbol is " + shown(symbol) + " (" + type_name(symbol) +
                                 "), not text");
        }
        // A missing turnover is accepted like a null one, and neither puts the symbol in the
        // returned list.
        if (!record.contains("turnover")) continue;
        py::object turnover = record["turnover"];
        // The float test guards the cast, which would throw on None or text. A NaN is a float, so
        // is_turnover accepts it next and the symbol is reported to the caller instead of refused.
        if (PyFloat_Check(turnover.ptr()) && std::isnan(turnover.cast<double>())) nan_turnovers.append(symbol);
        if (is_turnover(turnover)) continue;
        throw py::type_error(file + " gives " + shown(symbol) + " the turnover " + shown(turnover) + " (" +
                             type_name(turnover) + "): a turnover is a number");
    }
    return nan_turnovers;
}

}  // namespace rq::bind::data
