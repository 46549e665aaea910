// One label column's data preparation and booster training.
#include "bind/model/run.h"
#include "bind/calls.h"

#include "core/common/threads.h"

#include <string>

namespace rq::bind::model {

namespace {

constexpr const char* kOverall = "overall";

struct Part {
    py::object X_raw, y_raw, y_decay, X, y;
};

// Per-symbol values (scaler limits, initial scores) exist only for the symbols fitted in
// sample; a symbol of the out-of-sample part without one cannot be scaled or scored.
void check_symbols_fitted(py::handle per_symbol, py::handle symbols, py::handle ret_col) {
    if (per_symbol.contains(kOverall)) return;
    for (auto s : symbols) {
        if (!per_symbol.contains(s)) raise_unfitted_symbol(s, ret_col);
    }
}

// {"lower": ..., "upper": ...} with each value aligned to `symbols`.
py::dict expanded_stats(py::handle stats, py::handle symbols, py::handle test_symbols, py::handle ret_col) {
    py::dict out;
    for (auto item : stats.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        check_symbols_fitted(pair[1], test_symbols, ret_col);
        out[pair[0]] = calls::align_to_symbols(pair[1], symbols);
    }
    return out;
}

// Model outputs of an initial-score dictionary: the length of its score lists.
std::size_t output_count(py::handle init_score_dict) {
    for (auto scores : init_score_dict.attr("values")()) return py::len(scores);
    return 1;
}

// One row of initial scores per row of a part (one-dimensional for one model output).
py::object part_init_scores(py::handle init_score_dict, py::handle y_part) {
    py::object np = root_global("np");
    py::tuple factorized = root_global("pd").attr("factorize")(y_part.attr("index").attr("get_level_values")(1),
                                                               py::arg("use_na_sentinel") = false);
    py::object aligned = calls::align_to_symbols(init_score_dict, py::list(factorized[1]));
    const std::size_t outputs = output_count(init_score_dict);
    py::list per_symbol;
    for (auto symbol : factorized[1]) per_symbol.append(aligned[symbol]);
    py::object table =
        per_symbol.empty() ? np.attr("zeros")(py::make_tuple(0, outputs)) : np.attr("asarray")(per_symbol, "float64");
    table = table.attr("take")(factorized[0], py::arg("axis") = 0);
    return outputs == 1 ? table.attr("reshape")(-1) : table;
}

// The scalers drop axes of length one (a one-feature table comes back as a series, a
// one-row label as a number); training needs the part's own shape back, so the scaled
// values take the raw part's shape, index and names again.
py::object raw_shape(py::handle scaled, py::handle raw) {
    if (py::type::of(scaled).is(py::type::of(raw))) return py::reinterpret_borrow<py::object>(scaled);
    py::object values = root_global("np").attr("asarray")(scaled, "float64").attr("reshape")(raw.attr("shape"));
    py::object pd = root_global("pd");
    if (py::isinstance(raw, pd.attr("DataFrame"))) {
        return pd.attr("DataFrame")(values, py::arg("index") = raw.attr("index"),
                                    py::arg("columns") = raw.attr("columns"));
    }
    return pd.attr("Series")(values, py::arg("index") = raw.attr("index"), py::arg("name") = raw.attr("name"));
}

// LightGBM's names for its thread count.
constexpr const char* kThreadKeys[] = {"num_threads", "num_thread", "nthread", "nthreads", "n_jobs"};

// The training parameters with a thread count above the cores this process may use lowered
// to them (LightGBM fails hard on counts far above the cores), said on the console; the
// caller's dictionary stays as it is.
py::object within_thread_budget(py::handle training_params) {
    const auto allowed = static_cast<long long>(core::common::thread_budget());
    py::dict params = builtin("dict")(training_params);
    for (const char* key : kThreadKeys) {
        if (!params.contains(key) || !py::isinstance<py::int_>(params[key])) continue;
        const auto asked = py::cast<long long>(params[key]);
        if (asked <= allowed) continue;
        builtin("print")(py::str("{} {} is above the {} cores this process may use: LightGBM runs {} threads")
                             .attr("format")(key, asked, allowed, allowed));
        params[key] = allowed;
    }
    return params;
}

}  // namespace

void define_preparation(Body& body) {
    body.def(
        "prepare_data_and_models(full_features_df, feature_cols, ret_col, ret_decay_cols, last_insample_ts, "
        "first_outsample_ts, num_boost_round, log_evaluation_period, training_params, calculate_scaler_stats_dict_X, "
        "calculate_scaled_data_X, calculate_scaler_stats_dict_y, calculate_scaled_data_y, calculate_init_score, "
        "calculate_weight, feval)",
        [](py::handle df, py::handle feature_cols, py::handle ret_col, py::handle ret_decay_cols,
           py::handle last_insample_ts, py::handle first_outsample_ts, py::handle num_boost_round,
           py::handle log_evaluation_period, py::handle training_params, py::handle stats_X, py::handle scaled_X,
           py::handle stats_y, py::handle scaled_y, py::handle calculate_init_score, py::handle calculate_weight,
           py::handle feval) {
            (void)first_outsample_ts;  // every labelled row after the last in-sample instant is out of sample
            py::object print = builtin("print");
            py::object lgb = root_global("lgb");
            const LabelRows rows = label_rows(df, ret_col, py::cast<std::int64_t>(last_insample_ts));
            py::object index = df.attr("index");
            py::object train_index = index.attr("take")(positions_array(rows.train));
            py::object test_index = index.attr("take")(positions_array(rows.test));
            check_label_rows(index, rows, ret_col, false);
            Part train, test;
            train.X_raw = gather_frame(df, feature_cols, rows.train, train_index);
            test.X_raw = gather_frame(df, feature_cols, rows.test, test_index);
            train.y_raw = gather_series(df, ret_col, rows.train, train_index);
            test.y_raw = gather_series(df, ret_col, rows.test, test_index);
            train.y_decay = gather_frame(df, ret_decay_cols, rows.train, train_index);
            test.y_decay = gather_frame(df, ret_decay_cols, rows.test, test_index);

            print(py::str("scale ") + py::str(ret_col) + py::str(" data"));
            py::object all_index = index.attr("take")(positions_array([&] {
                std::vector<std::size_t> both(rows.train);
                both.insert(both.end(), rows.test.begin(), rows.test.end());
                return both;
            }()));
            py::list symbols = distinct_symbols(all_index);
            py::list test_symbols = distinct_symbols(test_index);
            py::object X_stats = stats_X(train.X_raw);
            py::tuple X_scaled =
                scaled_X(expanded_stats(X_stats, symbols, test_symbols, ret_col), train.X_raw, test.X_raw);
            train.X = raw_shape(X_scaled[0], train.X_raw);
            test.X = raw_shape(X_scaled[1], test.X_raw);
            py::object y_stats = stats_y(train.y_raw);
            py::tuple y_scaled =
                scaled_y(expanded_stats(y_stats, symbols, test_symbols, ret_col), train.y_raw, test.y_raw);
            train.y = raw_shape(y_scaled[0], train.y_raw);
            test.y = raw_shape(y_scaled[1], test.y_raw);

            print(py::str("train ") + py::str(ret_col) + py::str(" model"));
            py::dict metric_over_iterations;
            py::object train_y_index = train.y.attr("index");
            py::object y_values = train.y.attr("to_numpy")();
            py::object weight = calculate_weight(y_values, train_y_index.attr("get_level_values")(0),
                                                 train_y_index.attr("get_level_values")(1));
            py::object init_score_dict = in_context(py::str(ret_col), [&] {
                return calculate_init_score(y_values, train_y_index.attr("get_level_values")(1), weight);
            });
            check_symbols_fitted(init_score_dict, distinct_symbols(test.y.attr("index")), ret_col);

            py::object train_data =
                lgb.attr("Dataset")(py::arg("data") = train.X, py::arg("label") = y_values, py::arg("weight") = weight,
                                    py::arg("init_score") = part_init_scores(init_score_dict, train.y));
            py::object test_data = lgb.attr("Dataset")(
                py::arg("data") = test.X, py::arg("label") = test.y.attr("to_numpy")(),
                py::arg("reference") = train_data, py::arg("init_score") = part_init_scores(init_score_dict, test.y));
            py::list callbacks;
            callbacks.append(lgb.attr("log_evaluation")(log_evaluation_period, true));
            callbacks.append(lgb.attr("record_evaluation")(metric_over_iterations));
            py::list valid_sets;
            valid_sets.append(train_data);
            valid_sets.append(test_data);
            py::object raw_model = lgb.attr("train")(
                within_thread_budget(training_params), train_data, py::arg("num_boost_round") = num_boost_round,
                py::arg("valid_sets") = valid_sets, py::arg("feval") = feval, py::arg("callbacks") = callbacks);
            py::object model_dict = calls::integrate_init_score_into_raw_model(raw_model, init_score_dict);
            py::dict history;
            history["train"] = builtin("dict")(metric_over_iterations["training"]);
            history["test"] = builtin("dict")(metric_over_iterations["valid_1"]);
            raw_model.attr("free_dataset")();
            return py::make_tuple(X_stats, y_stats, raw_model, init_score_dict, model_dict, history, train.X_raw,
                                  train.y_raw, train.y_decay, train.X, train.y, test.X_raw, test.y_raw, test.y_decay,
                                  test.X, test.y);
        });
}

}  // namespace rq::bind::model
