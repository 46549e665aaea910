// Split instant, label columns, evaluated symbols, signal indexes and alignment to symbols.
#include "bind/model/report.h"
#include "bind/model/run.h"
#include "bind/calls.h"
#include "bind/shapes.h"
#include "bind/unexpected.h"

#include "core/model/names.h"

#include <string>
#include <string_view>
#include <vector>

namespace rq::bind::model {

namespace {

constexpr const char* kOverall = "overall";

// Parts of a label column's field read as numbers, as get_required_cols reads them to order
// the columns: a horizon written 300.0 is the horizon 300.
py::list field_numbers(const std::vector<std::string_view>& parts) {
    py::object to_float = builtin("float");
    py::list numbers;
    for (std::string_view part : parts) numbers.append(to_float(py::str(part.data(), part.size())));
    return numbers;
}

// The horizon a label column names, 300 of "ret-300"; a decay column's is its field's first
// part, 300 of "ret_decay-300,0.5".
py::list label_horizon(const std::string& name) { return field_numbers(core::model::label_field_parts(name)); }

py::list decay_horizon(const std::string& name) {
    const std::vector<std::string_view> parts = core::model::label_field_parts(name);
    return field_numbers({parts.begin(), parts.begin() + (parts.empty() ? 0 : 1)});
}

// Distinct symbols of the rows at positions [begin, end) of index level 1.
py::list symbols_between(py::handle level1, std::size_t begin, std::size_t end) {
    py::object part = level1[py::slice(static_cast<py::ssize_t>(begin), static_cast<py::ssize_t>(end), 1)];
    return py::list(root_global("pd").attr("unique")(part));
}

// The split instant: one date as pandas reads it (an integer as nanoseconds), refused naming
// the setting when pandas reads no single date from it (None, a list, NaN as NaT) or fails.
py::object split_timestamp(py::handle sample_split_date) {
    const std::string shown = py::repr(sample_split_date).cast<std::string>();
    const std::string context = "sample_split_date " + shown;
    py::object pd = root_global("pd");
    py::object ts;
    try {
        ts = in_context(context, [&] { return pd.attr("to_datetime")(sample_split_date); });
    } catch (py::error_already_set& e) {
        pass_unhandled(e, PyExc_TypeError);
        const std::string message = context + ": " + py::str(e.value()).cast<std::string>();
        py::raise_from(e, PyExc_TypeError, message.c_str());
        throw py::error_already_set();
    }
    if (ts.is(pd.attr("NaT"))) throw py::value_error("sample_split_date must be a date, got " + shown);
    if (!py::isinstance(ts, pd.attr("Timestamp")))
        throw py::type_error("sample_split_date must be a date, got " + shown);
    return ts;
}

}  // namespace

void define_resolution(Body& body) {
    body.def("resolve_sample_ts(sample_split_date)", [](py::handle sample_split_date) {
        py::object last = split_timestamp(sample_split_date).attr("value");
        return py::make_tuple(last, last + py::int_(1));
    });

    body.def("resolve_model_cols(full_features_df)", [](py::handle full_features_df) {
        py::list columns(full_features_df.attr("columns"));
        py::object feature_cols = calls::get_required_cols(columns, "feature");
        py::list ret_cols(calls::get_required_cols(columns, "label"));
        py::list decay_cols(calls::get_required_cols(columns, "label_decay"));
        std::vector<py::list> decay_horizons;
        for (auto decay : decay_cols) decay_horizons.push_back(decay_horizon(py::str(decay)));
        py::dict decay_dict;
        for (auto ret_col : ret_cols) {
            const py::list horizon = label_horizon(py::str(ret_col));
            py::list group;
            for (std::size_t k = 0; k < decay_horizons.size(); ++k) {
                if (decay_horizons[k].equal(horizon)) group.append(decay_cols[k]);
            }
            decay_dict[ret_col] = group;
        }
        return py::make_tuple(feature_cols, ret_cols, decay_dict);
    });

    body.def(
        "resolve_symbols(full_features_df, last_insample_ts, first_outsample_ts, X_scaler_sub_params, "
        "y_scaler_sub_params, loss_sub_params)",
        [](py::handle full_features_df, py::handle last_insample_ts, py::handle first_outsample_ts, py::handle x_params,
           py::handle y_params, py::handle loss_params) {
            py::object index = full_features_df.attr("index");
            // The part bounds are label slices on the timestamps, which need them sorted.
            py::object level0 = index.attr("get_level_values")(0);
            if (!is_truthy(level0.attr("is_monotonic_increasing"))) {
                py::object error = root_global("pd").attr("errors").attr("UnsortedIndexError")(
                    "MultiIndex slicing requires the index to be lexsorted");
                PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
                throw py::error_already_set();
            }
            const auto n = py::len(index);
            const auto split_in = py::cast<std::size_t>(level0.attr("searchsorted")(last_insample_ts, "right"));
            const auto split_out = py::cast<std::size_t>(level0.attr("searchsorted")(first_outsample_ts, "left"));
            py::object level1 = index.attr("get_level_values")(1);
            // Each symbol becomes a key beside "overall" and a folder of the report: refused
            // before any training when it could not be one.
            py::list insample = symbol_names(symbols_between(level1, 0, split_in));
            py::list outsample = symbol_names(symbols_between(level1, split_out, n));
            check_distinct_folders(insample + outsample);
            py::set known(insample);
            py::object first_new = py::none();
            for (auto s : outsample) {
                if (first_new.is_none() && !known.contains(s)) first_new = py::reinterpret_borrow<py::object>(s);
            }
            py::list evaluated = insample;
            if (!first_new.is_none()) {
                x_params["is_limits_shared"] = true;
                y_params["is_limits_shared"] = true;
                loss_params["is_init_score_shared"] = true;
                evaluated = py::list();
                // The caller's settings change: said, as the lowered thread count is.
                builtin("print")(py::str("symbol {!r} has rows only out of sample: is_limits_shared of both scalers "
                                         "and is_init_score_shared of the loss are set to True, and no symbol is "
                                         "evaluated on its own")
                                     .attr("format")(first_new));
            }
            return py::make_tuple(x_params, y_params, loss_params, evaluated);
        });

    body.def("get_signal_idxs(signal_idxs, signal_count)", [](py::handle signal_idxs, py::handle signal_count) {
        if (is_given(signal_idxs, "signal_idxs")) return py::reinterpret_borrow<py::object>(signal_idxs);
        return py::object(py::list(builtin("range")(signal_count)));
    });

    body.def("align_to_symbols(raw_dict, symbols)", [](py::handle raw_dict, py::handle symbols) {
        if (!raw_dict.contains(kOverall)) return py::reinterpret_borrow<py::object>(raw_dict);
        py::object shared = raw_dict[kOverall];
        py::dict aligned;
        for (auto s : symbols) aligned[s] = shared;
        return py::object(aligned);
    });
}

}  // namespace rq::bind::model
