// Body of the `label` component: its imports, namespace bindings and definitions, and
// the daily label step.
#include "bind/calls.h"
#include "bind/common.h"
#include "bind/frame.h"
#include "bind/label/label.h"
#include "bind/shapes.h"
#include "core/common/setting_check.h"
#include "core/common/time.h"
#include "core/label/horizons.h"
#include "core/label/return_type.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rq::bind {

namespace {

// return_params_dict: the horizons, the prepared path's and the calculator's settings,
// and the date, read in this order.
std::vector<const char*> param_keys() {
    std::vector<const char*> keys = {"pred_horizons", "decay_multipliers"};
    keys.insert(keys.end(), label::kPathSettings.begin(), label::kPathSettings.end());
    keys.insert(keys.end(), label::kCalculatorSettings.begin(), label::kCalculatorSettings.end());
    keys.push_back("date");
    return keys;
}
constexpr std::size_t kFirstPathParam = 2, kFirstCalculatorParam = 2 + label::kPathSettings.size();

py::object multiply(py::handle a, py::handle b) {
    PyObject* p = PyNumber_Multiply(a.ptr(), b.ptr());
    if (p == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}

// H x M as an integer horizon: exact for integers, else truncated toward zero.
py::int_ horizon_of(py::handle h, py::handle m) {
    py::object product = multiply(h, m);
    if (py::isinstance<py::int_>(product)) return py::int_(product);
    return py::int_(py::float_(core::label::whole_horizon(py::cast<double>(product))));
}

bool contains_equal(const py::list& values, py::handle v) {
    for (py::handle x : values) {
        if (x.equal(v)) return true;
    }
    return false;
}

// [1] and the configured multipliers, the first of equal values kept, ascending.
py::list working_multipliers(py::handle configured) {
    py::list kept;
    kept.append(1);
    for (py::handle m : configured) {
        real_number(m, "decay_multipliers");
        if (!contains_equal(kept, m)) kept.append(m);
    }
    return builtin("sorted")(kept);
}

std::string text(py::handle v) { return py::cast<std::string>(py::str(v)); }

// The value of a setting of return_params_dict, by its key.
py::handle param(const std::vector<py::object>& p, std::string_view key) {
    const std::vector<const char*> keys = param_keys();
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (key == keys[k]) return p[k];
    }
    throw std::logic_error("no label setting " + std::string(key));
}

// The prediction horizon H, or the decay copy of H by M, that labels `horizon`.
std::string horizon_name(py::handle h, py::handle m, py::handle horizon) {
    if (m.equal(py::int_(1))) return "pred_horizons " + text(h);
    return "decay_multipliers " + text(m) + " of pred_horizons " + text(h) + " (horizon " + text(horizon) + ")";
}

// The sub-horizons of a horizon or decay copy, refused naming it when one is no int64.
std::vector<std::int64_t> sub_horizons_of(const label::SubHorizonSettings& spacing, py::handle h, py::handle m,
                                          const py::int_& horizon) {
    try {
        return spacing.of(py::cast<double>(horizon));
    } catch (const std::invalid_argument& e) {
        throw py::value_error(horizon_name(h, m, horizon) + ": " + e.what());
    }
}

// Why no target is valid for sub-horizon `sub`; `spacing` tells how the sub-horizon came about
// when it is not the horizon itself.
std::string empty_label_reason(core::label::EmptyLabel why, std::int64_t sub, const std::string& spacing,
                               std::int64_t dump) {
    const std::string s = std::to_string(sub);
    if (why == core::label::EmptyLabel::NothingAhead) {
        return "a valid target covers more than nothing, and the horizon to cover is " + s + spacing;
    }
    return "under return_type 'time' a valid target lies exactly " + s + " seconds ahead" + spacing +
           ", and rows lie " + std::to_string(dump) + " seconds apart (DUMP_TIME_INTERVAL)";
}

// A horizon, a decay copy's included, with a sub-horizon for which no target is ever valid
// leaves its label without a value on every row and without a record: it is refused before
// anything is labelled.
void check_horizons_can_label(const std::vector<py::object>& p, const py::list& multipliers, std::int64_t dump) {
    py::handle pred_horizons = p[0], type_text = param(p, "return_type");
    if (py::len(pred_horizons) == 0 || !py::isinstance<py::str>(type_text)) return;
    // an unknown return type is refused by the prepared path
    const auto type = core::label::parse_return_type(type_text.cast<std::string>());
    if (!type) return;
    py::handle n_multi = param(p, "n_multi"), multi_limits = param(p, "multi_limits");
    const label::SubHorizonSettings spacing = label::sub_horizon_settings(n_multi, multi_limits);
    const std::string spaced =
        " (its sub-horizon by n_multi " + text(n_multi) + " and multi_limits " + shown_repr(multi_limits) + ")";
    for (py::handle h : pred_horizons) {
        for (py::handle m : multipliers) {
            const py::int_ horizon = horizon_of(h, m);
            const core::label::EmptySubHorizon empty =
                core::label::first_empty_sub_horizon(*type, sub_horizons_of(spacing, h, m, horizon), dump);
            if (empty.why == core::label::EmptyLabel::None) continue;
            const std::string how = py::int_(empty.sub).equal(horizon) ? "" : spaced;
            throw py::value_error(horizon_name(h, m, horizon) + " can only give an empty label: " +
                                  empty_label_reason(empty.why, empty.sub, how, dump));
        }
    }
}

py::object calculate_return(py::object features_map, py::object data_issues, py::handle params) {
    label::check_label_shapes(params);
    const auto dump = dump_seconds();
    py::list basic = constants().attr("get_basic_features")();
    std::vector<py::object> p;
    for (const char* key : param_keys()) p.push_back(param_value(params, key, "return_params_dict"));
    py::object pred_horizons = p[0];
    // A horizon of 0 or less (or NaN) looks no time ahead: every label of it would be empty.
    for (py::handle h : pred_horizons) {
        core::common::check_setting(real_number(h, "pred_horizons"), "pred_horizons", core::common::Bound::Positive);
    }

    const py::list multipliers = working_multipliers(p[1]);
    py::list horizons;
    for (py::handle h : pred_horizons) {
        for (py::handle m : multipliers) {
            py::int_ product = horizon_of(h, m);
            if (!contains_equal(horizons, product)) horizons.append(product);
        }
    }
    horizons = builtin("sorted")(horizons);
    check_horizons_can_label(p, multipliers, dump);

    const core::common::DayWindow window = date_window(p.back());

    py::dict basic_map;
    for (py::handle key : features_map) {
        if (basic.contains(key)) basic_map[key] = features_map[key];
    }
    const py::object price = features_map["price"], move = features_map["move"],
                     funding_rate = features_map["funding_rate"], funding_time = features_map["funding_time"];
    py::object prepared = calls::return_prepared_data(
        p[kFirstPathParam], p[kFirstPathParam + 1], p[kFirstPathParam + 2], p[kFirstPathParam + 3],
        py::int_(window.start), py::int_(window.end), price, move, funding_rate, funding_time);
    prepared.attr("prepare_all")();
    py::tuple calculator_args(label::kCalculatorSettings.size());
    for (std::size_t k = 0; k < label::kCalculatorSettings.size(); ++k) {
        calculator_args[k] = p[kFirstCalculatorParam + k];
    }
    py::object calculator = calls::return_calculator(calculator_args);

    for (py::handle h : horizons) {
        py::tuple result = calculator.attr("calculate_return")(features_map, data_issues, prepared, h);
        features_map = result[0];
        data_issues = result[1];
    }
    // A horizon labelled only for its copies hands its table to the first copy; every
    // other copy is a full copy, so no two names share a table.
    auto predicted = [&](py::handle h) {
        for (py::handle ph : pred_horizons) {
            if (h.equal(ph)) return true;
        }
        return false;
    };
    py::set handed;
    for (py::handle h : pred_horizons) {
        for (py::handle m : multipliers) {
            py::int_ horizon = horizon_of(h, m);
            py::object source = features_map[py::str(label::label_name(horizon))];
            const bool take = !predicted(horizon) && !handed.contains(horizon);
            if (take) handed.add(horizon);
            features_map[py::str(label::decay_label_name(h, m))] = take ? source : source.attr("copy")();
        }
    }
    for (py::handle h : horizons) {
        if (!predicted(h)) features_map.attr("pop")(py::str(label::label_name(h)));
    }
    for (auto item : basic_map) features_map[item.first] = item.second;
    return py::make_tuple(features_map, data_issues);
}

// The dataset run's check of return_params_dict before its first task: the settings' shapes,
// names and numbers, then each horizon's sub-horizons, which must leave some target valid.
void check_label_settings(py::handle return_params_dict) {
    label::check_label_names(return_params_dict);
    std::vector<py::object> p;
    for (const char* key : param_keys()) {
        // the date is the task's own
        p.push_back(std::string_view(key) == "date" ? py::object(py::none())
                                                    : param_value(return_params_dict, key, "return_params_dict"));
    }
    check_horizons_can_label(p, working_multipliers(p[1]), dump_seconds());
}

}  // namespace

void body_label(Body& body) {
    body.import_module("np", "numpy");
    body.import_module("pd", "pandas");
    body.import_from("collections", {"deque"});
    body.bind_namespace("engine");
    body.bind_namespace("label");
    body.bind_namespace("tools");

    label::define_prepared_data(body);
    label::define_calculator(body);
    body.def("calculate_return(features_map, data_issues, return_params_dict)", &calculate_return);
    // Private, at the root: the dataset run checks the label's names with it before its first task.
    Body root("");
    root.def("_check_label_names(return_params_dict)", &check_label_settings);
}

}  // namespace rq::bind
