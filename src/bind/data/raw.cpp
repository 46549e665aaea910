// What the data folder's steps share: dates and day spans, files opened, issue records,
// guarded steps (a failure kept as a record's text), the Constants reads (price column,
// derived names, the day's grid), time indexes, and the core's failures raised as Python
// errors. The day-file read itself is reader.cpp's.
#include "bind/constants.h"
#include "bind/data/data.h"
#include "bind/interop.h"
#include "bind/shapes.h"
#include "bind/unexpected.h"
#include "core/data/failure.h"

#include <pybind11/stl.h>

namespace rq::bind::data {

namespace core = rq::core::data;

py::object parse_date(py::handle date) {
    // a date is eight digits of text, as DATES holds it: an int or a timestamp is no such text
    if (PyUnicode_Check(date.ptr()) == 0) {
        throw py::type_error("date in data_params_dict must be text written as %Y%m%d, such as '20240103', not " +
                             std::string(Py_TYPE(date.ptr())->tp_name) + " " + shown_repr(date));
    }
    return py::module_::import("datetime").attr("datetime").attr("strptime")(date, "%Y%m%d");
}

// timedelta takes ints and floats alone: a numpy integer goes as the int it holds, any other
// real number (a numpy float32) as its float.
py::object day_span(py::handle n) {
    py::object days = py::reinterpret_borrow<py::object>(n);
    if (is_integer(n)) {
        days = py::int_(days);
    } else if (PyNumber_Check(n.ptr()) != 0 && PyComplex_Check(n.ptr()) == 0 && PyFloat_Check(n.ptr()) == 0) {
        days = py::float_(days);
    }
    return py::module_::import("datetime").attr("timedelta")(py::arg("days") = days);
}

RQ_CATCHES_THREAD_EXIT py::object with_open_file(py::handle path, const char* mode,
                                                 const std::function<py::object(py::handle)>& use) {
    py::object f = open_for_reading(path, mode);
    py::object result;
    try {
        result = use(f);
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return result;
}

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

namespace {

std::string error_text(const py::error_already_set& e) {
    return py::str(e.type().attr("__name__")).cast<std::string>() + ": " + py::str(e.value()).cast<std::string>();
}

}  // namespace

std::optional<std::string> guarded(const std::function<void()>& step) {
    try {
        step();
        return std::nullopt;
    } catch (py::error_already_set& e) {
        // the step may run without the lock
        return with_lock([&] {
            pass_unhandled(e);
            return error_text(e);
        });
    } catch (const py::builtin_exception& e) {
        // a refusal raised as one of the host's errors (TypeError, ValueError) keeps its name
        return with_lock([&] {
            e.set_error();
            return error_text(py::error_already_set());
        });
    } catch (const core::DataFailure& e) {
        return e.kind + ": " + e.what();
    } catch (const core::MissingKey& e) {
        return "KeyError: '" + e.key + "'";
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return std::string("RuntimeError: ") + e.what();
    }
}

std::string price_column() { return price_source() + "_" + dump_text() + "s"; }

core::DeriveNames derive_names(py::handle market, bool is_trade) {
    py::object c = constants();
    auto names = [](py::handle seq) {
        return py::cast<std::vector<std::string>>(py::list(py::reinterpret_borrow<py::object>(seq)));
    };
    core::DeriveNames n;
    n.price_source = price_source();
    n.move_source = move_source();
    n.funding_time_source = funding_time_source();
    n.interval_text = dump_text();
    n.raw = names(c.attr("get_raw_features")(market));
    py::tuple md = c.attr("get_multiplied_and_divided_features")(market);
    n.multiplied = names(md[0]);
    n.divided = names(md[1]);
    n.interval = names(c.attr("get_interval_features")(market));
    n.non_interval = names(c.attr("get_non_interval_features")(market));
    n.basic = names(c.attr("get_basic_features")(is_trade));
    return n;
}

core::DayGrid grid_of(py::handle date) {
    py::object day = parse_date(date);
    const std::int64_t midnight =
        core::midnight_ns(day.attr("year").cast<int>(), day.attr("month").cast<int>(), day.attr("day").cast<int>());
    return core::day_grid(midnight, dump_seconds());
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
            py::object kind = builtin("__dict__").attr("get")(e.kind);
            PyObject* type = PyExc_RuntimeError;
            if (!kind.is_none() && PyType_Check(kind.ptr()) &&
                PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(kind.ptr()),
                                 reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
                type = kind.ptr();
            }
            PyErr_SetString(type, e.what());
        }
    });
}

}  // namespace rq::bind::data
