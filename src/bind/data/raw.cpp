// Day files: path, decompression at the boundary, parsing and grid placement in C++.
#include "bind/data/data.h"
#include "bind/interop.h"
#include "core/data/csv.h"
#include "core/data/failure.h"

#include <pybind11/stl.h>

namespace rq::bind::data {

py::object constants() { return sibling("_tools", "Constants"); }

void append_issue(py::handle issues, py::handle key, py::tuple sort_key, const std::string& message) {
    py::object entries;
    if (PySequence_Contains(issues.ptr(), key.ptr()) == 1) {
        entries = issues[key];
    } else {
        if (PyErr_Occurred()) throw py::error_already_set();
        entries = py::list();
        issues[key] = entries;
    }
    py::list entry;
    entry.append(sort_key);
    entry.append(py::str(message));
    entries.attr("append")(entry);
}

std::optional<std::string> guarded(const std::function<void()>& step) {
    try {
        step();
        return std::nullopt;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
    } catch (const core::DataFailure& e) {
        return e.kind + ": " + e.what();
    } catch (const core::MissingKey& e) {
        return "KeyError: " + py::repr(py::str(e.key)).cast<std::string>();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return std::string("RuntimeError: ") + e.what();
    }
}

core::DeriveNames derive_names(py::handle market, bool is_trade) {
    py::object c = constants();
    auto names = [](py::handle seq) { return py::cast<std::vector<std::string>>(py::list(py::reinterpret_borrow<py::object>(seq))); };
    core::DeriveNames n;
    n.price_source = py::str(c.attr("PRICE_SOURCE"));
    n.move_source = py::str(c.attr("MOVE_SOURCE"));
    n.funding_time_source = py::str(c.attr("FUNDING_TIME_SOURCE"));
    n.interval_text = py::str(c.attr("DUMP_TIME_INTERVAL"));
    n.raw = names(c.attr("get_raw_features")(market));
    py::tuple md = c.attr("get_multiplied_and_divided_features")(market);
    n.multiplied = names(md[0]);
    n.divided = names(md[1]);
    n.interval = names(c.attr("get_interval_features")(market));
    n.non_interval = names(c.attr("get_non_interval_features")(market));
    n.basic = names(c.attr("get_basic_features")(is_trade));
    return n;
}

core::DayGridSpec grid_of(py::handle date) {
    py::object day = py::module_::import("datetime").attr("datetime").attr("strptime")(date, "%Y%m%d");
    const std::int64_t midnight =
        core::midnight_ns(day.attr("year").cast<int>(), day.attr("month").cast<int>(), day.attr("day").cast<int>());
    return core::day_grid(midnight, constants().attr("DUMP_TIME_INTERVAL").cast<std::int64_t>());
}

std::vector<std::string> empty_day_names(py::handle exchange, py::handle market, py::handle symbol) {
    const std::string prefix =
        py::str(exchange).cast<std::string>() + "_" + py::str(market).cast<std::string>() + "_" +
        py::str(symbol).cast<std::string>() + ".";
    std::vector<std::string> names;
    for (py::handle r : constants().attr("get_raw_features")(market)) names.push_back(prefix + py::str(r).cast<std::string>());
    return names;
}

py::object time_index(std::vector<std::int64_t>&& ts, py::handle name) {
    return py::module_::import("pandas").attr("Index")(owned_array(std::move(ts)), py::arg("name") = name,
                                                       py::arg("copy") = false);
}

void register_translators() {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const core::MissingKey& e) {
            PyErr_SetObject(PyExc_KeyError, py::str(e.key).ptr());
        } catch (const core::DataFailure& e) {
            py::object kind = py::module_::import("builtins").attr("__dict__").attr("get")(e.kind);
            PyObject* type = PyExc_RuntimeError;
            if (!kind.is_none() && PyType_Check(kind.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(kind.ptr()),
                                                                               reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
                type = kind.ptr();
            }
            PyErr_SetString(type, e.what());
        }
    });
}

namespace {

// A symbol that could take a day-file path out of the data folder.
bool leaves_data_dir(const std::string& symbol) {
    return symbol.find('/') != std::string::npos || symbol.find('\\') != std::string::npos ||
           symbol.find("..") != std::string::npos;
}

struct FeedPath {
    py::object data_dir, exchange, market, symbol, interval;
    py::object path(py::handle source, py::handle date) const {
        if (leaves_data_dir(py::str(symbol).cast<std::string>())) {
            throw core::DataFailure("ValueError", "symbol " + py::repr(symbol).cast<std::string>() +
                                                      " would lead outside the data folder");
        }
        py::str sep("/");
        return data_dir + sep + source + sep + exchange.attr("lower")() + sep + market.attr("lower")() +
               py::str("_vorn/") + interval + py::str("s/") + date + sep + exchange + py::str("_") + market +
               py::str("_") + symbol + py::str("_") + date + py::str(".csv.zst");
    }
};

// The decompressed bytes of a ".csv.zst" file.
py::bytes read_zst(py::handle path) {
    py::object f = py::module_::import("builtins").attr("open")(path, "rb");
    py::object data;
    try {
        data = f.attr("read")();
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    py::object zstd = py::module_::import("zstandard");
    py::object reader = zstd.attr("ZstdDecompressor")();
    try {  // one frame with its size recorded: the fast path
        return reader.attr("decompress")(data, py::arg("allow_extra_data") = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(zstd.attr("ZstdError"))) throw;
    }
    // several frames, or frames without a recorded size, are read as a stream
    py::object io = py::module_::import("io");
    return reader.attr("stream_reader")(io.attr("BytesIO")(data), py::arg("read_across_frames") = true).attr("read")();
}

core::DayTable read_day_table(py::handle path, const std::string& index_name, const core::DayGridSpec& grid) {
    py::bytes text = read_zst(path);
    char* buffer = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(text.ptr(), &buffer, &size) != 0) throw py::error_already_set();
    py::gil_scoped_release unlocked;
    return core::place_on_grid(core::parse_day_csv(std::string_view(buffer, static_cast<std::size_t>(size)), index_name),
                               grid);
}

std::string alternative_warning(const std::vector<std::string>& skipped, py::handle exchange, py::handle market,
                                py::handle date, py::handle source) {
    std::string list = "[";
    for (std::size_t i = 0; i < skipped.size(); ++i) list += (i ? ", '" : "'") + skipped[i] + "'";
    list += "]";
    return "AlternativeDataWarning: Sources " + list + " are not available for (" + py::str(exchange).cast<std::string>() +
           ", " + py::str(market).cast<std::string>() + ", " + py::str(date).cast<std::string>() + "), using " +
           py::str(source).cast<std::string>() + " instead";
}

}  // namespace

core::RawSeries read_raw(py::handle data_dir, py::handle sources, bool is_sources_combined, py::handle exchange,
                         py::handle market, py::handle symbol, py::handle dates, py::handle data_issues) {
    py::object c = constants();
    const std::string index_name = py::str(c.attr("INDEX_NAME"));
    FeedPath feed{py::reinterpret_borrow<py::object>(data_dir), py::reinterpret_borrow<py::object>(exchange),
                  py::reinterpret_borrow<py::object>(market), py::reinterpret_borrow<py::object>(symbol),
                  py::str(c.attr("DUMP_TIME_INTERVAL"))};
    py::list source_list(py::reinterpret_borrow<py::object>(sources));
    std::vector<core::DayTable> days;
    for (py::handle date : dates) {
        const core::DayGridSpec grid = grid_of(date);
        std::vector<std::string> issues;
        std::optional<core::DayTable> day;
        std::vector<std::string> skipped;
        for (std::size_t i = 0; i < source_list.size(); ++i) {
            py::handle source = source_list[i];
            std::optional<std::string> failure = guarded([&] {
                core::DayTable read = read_day_table(feed.path(source, date), index_name, grid);
                if (is_sources_combined) {
                    if (day) {
                        core::fill_absent_from(*day, read);
                    } else {
                        day = std::move(read);
                    }
                } else {
                    day = std::move(read);
                }
            });
            if (failure) {
                issues.push_back(*failure);
                skipped.push_back(py::str(source).cast<std::string>());
                continue;
            }
            if (!is_sources_combined) {
                if (i > 0) issues = {alternative_warning(skipped, exchange, market, date, source)};
                break;
            }
        }
        if (!issues.empty()) {
            py::tuple sort_key = py::make_tuple(0, 2, py::int_(py::reinterpret_borrow<py::object>(date)));
            for (const auto& m : issues) append_issue(data_issues, symbol, sort_key, m);
        }
        days.push_back(day ? std::move(*day) : core::empty_day(grid, empty_day_names(exchange, market, symbol)));
    }
    return core::join_days(std::move(days));
}

}  // namespace rq::bind::data
