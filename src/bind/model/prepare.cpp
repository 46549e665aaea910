// One label column's data preparation and booster training.
#include "bind/model/run.h"
#include "bind/model/lightgbm_params.h"
#include "bind/calls.h"

#include "core/common/threads.h"

#include <string>
#include <utility>

namespace rq::bind::model {

namespace {

// An entry under this key holds for all symbols at once, so a dictionary that has it needs no
// entry per symbol.
constexpr const char* kOverall = "overall";

// The feature and decay-label parts of one set.
struct Part {
    // X_raw holds the features as gathered and X the scaled ones in the same shape; y_decay is
    // carried through to the result unscaled.
    py::object X_raw, y_decay, X;
};

// Per-symbol values (scaler limits, initial scores) exist only for the symbols fitted in
// sample; a symbol of the out-of-sample part without one cannot be scaled or scored.
void check_symbols_fitted(py::handle per_symbol, py::handle symbols, py::handle ret_col) {
    // A shared entry settles the question for every symbol. Otherwise the first symbol without an
    // entry is reported along with the label column: with entries for A and B, the symbols A, C
    // stop at C.
    if (per_symbol.contains(kOverall)) return;
    for (auto s : symbols) {
        if (!per_symbol.contains(s)) raise_unfitted_symbol(s, ret_col);
    }
}

// {"lower": ..., "upper": ...} with each value aligned to `symbols`.
py::dict expanded_stats(py::handle stats, py::handle symbols, py::handle test_symbols, py::handle ret_col) {
    // Builds a new dictionary, so the fitted statistics, which are also returned to the caller,
    // keep their per-symbol form.
    py::dict out;
    for (auto item : stats.attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        // Checked before aligning, and against the out-of-sample symbols alone, since the
        // statistics were fitted on the in-sample rows.
        check_symbols_fitted(pair[1], test_symbols, ret_col);
        out[pair[0]] = calls::align_to_symbols(pair[1], symbols);
    }
    return out;
}

// Model outputs of an initial-score dictionary: the length of its score lists.
std::size_t output_count(py::handle init_score_dict) {
    // Returns within the first pass, so the first entry's length speaks for all of them: {"A":
    // [0.1, 0.2], "B": [0.3, 0.4]} gives 2. An empty dictionary counts as one output.
    for (auto scores : init_score_dict.attr("values")()) return py::len(scores);
    return 1;
}

// One row of initial scores per row of a part (one-dimensional for one model output).
py::object part_init_scores(py::handle init_score_dict, py::handle y_part) {
    py::object np = root_global("np");
    // The grouping is made once from this part's own index. Its unique symbols must be read for
    // the alignment before the grouping is moved into symbol_scores below.
    Groups symbols = first_seen_symbols(y_part.attr("index"));
    py::object aligned = calls::align_to_symbols(init_score_dict, py::list(symbols.uniques));
    const std::size_t outputs = output_count(init_score_dict);
    SymbolScores scores = symbol_scores(aligned, std::move(symbols));
    // Without any symbol, an array made of the empty list would have shape (0,) and lose the
    // output count; the zeros keep shape (0, outputs), which the steps below need.
    py::object table = scores.per_symbol.empty() ? np.attr("zeros")(py::make_tuple(0, outputs))
                                                 : np.attr("asarray")(scores.per_symbol, "float64");
    // Spreads one row per symbol to one row per data row: codes 0, 1, 0 over the table [[0.1],
    // [0.2]] give [[0.1], [0.2], [0.1]], which the next line flattens to [0.1, 0.2, 0.1] for a
    // single output.
    table = table.attr("take")(owned_array(std::move(scores.codes)), py::arg("axis") = 0);
    return outputs == 1 ? table.attr("reshape")(-1) : table;
}

// The scalers drop axes of length one (a one-feature table comes back as a series, a
// one-row label as a number); training needs the part's own shape back, so the scaled
// values take the raw part's shape, index and names again.
py::object raw_shape(py::handle scaled, py::handle raw) {
    // The type alone decides: a frame that stayed a frame, or a series that stayed a series, is
    // returned as it is. Only a changed type is rebuilt.
    if (py::type::of(scaled).is(py::type::of(raw))) return py::reinterpret_borrow<py::object>(scaled);
    // The reshape needs as many values as the raw part has cells and raises otherwise. A series of
    // 3 values from a 3 x 1 frame becomes 3 x 1 again, and a lone number from a one-row label
    // becomes shape (1,).
    py::object values = root_global("np").attr("asarray")(scaled, "float64").attr("reshape")(raw.attr("shape"));
    py::object pd = root_global("pd");
    if (py::isinstance(raw, pd.attr("DataFrame"))) {
        return pd.attr("DataFrame")(values, py::arg("index") = raw.attr("index"),
                                    py::arg("columns") = raw.attr("columns"));
    }
    return pd.attr("Series")(values, py::arg("index") = raw.attr("index"), py::arg("name") = raw.attr("name"));
}

}  // namespace

// LightGBM's names for its thread count.
constexpr const char* kThreadKeys[] = {"num_threads", "num_thread", "nthread", "nthreads", "n_jobs"};

// Works on a copy, so the caller's parameters stay as given. Each thread key present is lowered on
// its own, and a missing key is not added; `said` decides whether a lowering is printed.
py::dict within_thread_budget(py::handle training_params, bool said) {
    const auto allowed = static_cast<long long>(core::common::thread_budget());
    py::dict params = builtin("dict")(training_params);
    for (const char* key : kThreadKeys) {
        // A value that is no integer, such as a string, is passed on untouched.
        if (!params.contains(key) || !py::isinstance<py::int_>(params[key])) continue;
        // compared as integers of any size: a count beyond 64 bits is lowered too
        py::object asked = params[key];
        // With a budget of 4, a count of 2 or 4 stays and 16 becomes 4.
        if (asked <= py::int_(allowed)) continue;
        if (said) {
            builtin("print")(py::str("{} {} is above the {} cores this process may use: LightGBM runs {} threads")
                                 .attr("format")(key, asked, allowed, allowed));
        }
        params[key] = allowed;
    }
    return params;
}

// Turns the label's row positions into indexes and symbol sets. The positions are kept in `rows`,
// because the gather calls need them together with the matching index.
LabelSplit split_label(py::handle df, py::handle ret_col, std::int64_t last_insample_ts) {
    LabelSplit out;
    out.rows = label_rows(df, ret_col, last_insample_ts);
    py::object index = df.attr("index");
    out.train_index = index.attr("take")(positions_array(out.rows.train));
    out.test_index = index.attr("take")(positions_array(out.rows.test));
    // The scaler statistics are aligned to the symbols of both parts, so a symbol found in only
    // one of them must be included.
    std::vector<std::size_t> both(out.rows.train);
    both.insert(both.end(), out.rows.test.begin(), out.rows.test.end());
    out.symbols = distinct_symbols(index.attr("take")(positions_array(both)));
    out.test_symbols = distinct_symbols(out.test_index);
    return out;
}

// The statistics come from the in-sample labels alone and are then applied to both parts, so
// out-of-sample values never shape the scaling.
LabelParts scale_label(py::handle df, py::handle ret_col, const LabelSplit& split, py::handle stats_y,
                       py::handle scaled_y) {
    LabelParts y;
    y.train_raw = gather_series(df, ret_col, split.rows.train, split.train_index);
    y.test_raw = gather_series(df, ret_col, split.rows.test, split.test_index);
    y.stats = stats_y(y.train_raw);
    // `scaled_y` must give the in-sample part first and the out-of-sample part second. The symbol
    // check inside expanded_stats runs before it is called.
    py::tuple scaled =
        scaled_y(expanded_stats(y.stats, split.symbols, split.test_symbols, ret_col), y.train_raw, y.test_raw);
    y.train = raw_shape(scaled[0], y.train_raw);
    y.test = raw_shape(scaled[1], y.test_raw);
    return y;
}

// Works on the scaled in-sample labels, so weights and initial scores are on the scale the booster
// is trained on.
LabelStart start_label(py::handle ret_col, const LabelParts& y, py::handle calculate_weight,
                       py::handle calculate_init_score) {
    LabelStart out;
    py::object index = y.train.attr("index");
    out.values = y.train.attr("to_numpy")();
    // A label's weights or initial scores can be undefined (no row of one sign, zero
    // variance): the error names the column.
    in_context(py::str(ret_col), [&] {
        // Weights come first because the initial scores are computed from them. Index level 0 is
        // the timestamp and level 1 the symbol.
        out.weight = calculate_weight(out.values, index.attr("get_level_values")(0), index.attr("get_level_values")(1));
        out.init_score_dict = calculate_init_score(out.values, index.attr("get_level_values")(1), out.weight);
    });
    // Done here so that an out-of-sample symbol without initial scores stops the run before any
    // dataset is built or trained on.
    check_symbols_fitted(out.init_score_dict, distinct_symbols(y.test.attr("index")), ret_col);
    return out;
}

// Splits the rows, gathers and scales both parts, derives the starting scores, trains, and returns
// a tuple of 16 items whose order callers unpack by: statistics, models and history, then the
// in-sample tables, then the out-of-sample ones in the same order.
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
            const LabelSplit split = split_label(df, ret_col, whole_number(last_insample_ts, "last_insample_ts"));
            check_label_rows(df.attr("index"), split.rows, ret_col, false);
            Part train, test;
            train.X_raw = gather_frame(df, feature_cols, split.rows.train, split.train_index);
            test.X_raw = gather_frame(df, feature_cols, split.rows.test, split.test_index);
            train.y_decay = gather_frame(df, ret_decay_cols, split.rows.train, split.train_index);
            test.y_decay = gather_frame(df, ret_decay_cols, split.rows.test, split.test_index);

            print(py::str("scale ") + py::str(ret_col) + py::str(" data"));
            // Fitted on the in-sample features only, as for the labels.
            py::object X_stats = stats_X(train.X_raw);
            py::tuple X_scaled =
                scaled_X(expanded_stats(X_stats, split.symbols, split.test_symbols, ret_col), train.X_raw, test.X_raw);
            train.X = raw_shape(X_scaled[0], train.X_raw);
            test.X = raw_shape(X_scaled[1], test.X_raw);
            check_scaled_features(train.X, ret_col, training_params);
            const LabelParts y = scale_label(df, ret_col, split, stats_y, scaled_y);

            print(py::str("train ") + py::str(ret_col) + py::str(" model"));
            py::dict metric_over_iterations;
            const LabelStart start = start_label(ret_col, y, calculate_weight, calculate_init_score);

            // Boosting starts from these initial scores, but LightGBM does not store them in the
            // booster. Its raw predictions therefore lack them, which is why they are joined to
            // the model after training.
            py::object train_data = lgb.attr("Dataset")(
                py::arg("data") = train.X, py::arg("label") = start.values, py::arg("weight") = start.weight,
                py::arg("init_score") = part_init_scores(start.init_score_dict, y.train));
            // The reference makes this set use the training set's feature bins, which LightGBM
            // requires of validation data.
            py::object test_data =
                lgb.attr("Dataset")(py::arg("data") = test.X, py::arg("label") = y.test.attr("to_numpy")(),
                                    py::arg("reference") = train_data,
                                    py::arg("init_score") = part_init_scores(start.init_score_dict, y.test));
            py::list callbacks;
            callbacks.append(lgb.attr("log_evaluation")(log_evaluation_period, true));
            // Fills the dictionary in place while training runs, so it can be read only after
            // `train` returns.
            callbacks.append(lgb.attr("record_evaluation")(metric_over_iterations));
            py::list valid_sets;
            // The order matters: LightGBM names unnamed sets by position, and the training set
            // itself "training". The test set, at position 1, is therefore recorded as "valid_1",
            // the key read below.
            valid_sets.append(train_data);
            valid_sets.append(test_data);
            py::object raw_model =
                lgb.attr("train")(lightgbm_params(within_thread_budget(training_params, true)), train_data,
                                  py::arg("num_boost_round") = num_boost_round, py::arg("valid_sets") = valid_sets,
                                  py::arg("feval") = feval, py::arg("callbacks") = callbacks);
            py::object model_dict = calls::integrate_init_score_into_raw_model(raw_model, start.init_score_dict);
            // a metric name LightGBM does not know is passed over in silence, so no history is kept
            if (!metric_over_iterations.contains("training")) {
                throw py::value_error(py::str(ret_col).cast<std::string>() + ": LightGBM recorded no metric (" +
                                      metric_setting_text(training_params) +
                                      "), and the evaluation needs the metric history: name a metric LightGBM knows");
            }
            py::dict history;
            // Copied under the names "train" and "test", so that LightGBM's own set names do not
            // reach the caller.
            history["train"] = builtin("dict")(metric_over_iterations["training"]);
            history["test"] = builtin("dict")(metric_over_iterations["valid_1"]);
            // Lets the booster drop its hold on the datasets once training and the history are
            // finished; it can still predict.
            raw_model.attr("free_dataset")();
            return py::make_tuple(X_stats, y.stats, raw_model, start.init_score_dict, model_dict, history, train.X_raw,
                                  y.train_raw, train.y_decay, train.X, y.train, test.X_raw, y.test_raw, test.y_decay,
                                  test.X, y.test);
        });
}

}  // namespace rq::bind::model
