// What the training run checks before any booster is trained: its whole-number settings and
// every label column as training will take it.
#include "bind/model/run.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace rq::bind::model {

namespace {

// LightGBM reads iteration counts as C ints: a larger count would wrap around silently.
constexpr std::int64_t kLargestIterationCount = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kSmallestIterationCount = std::numeric_limits<std::int32_t>::min();

std::string repr_of(py::handle value) { return py::repr(value).cast<std::string>(); }

std::string timestamp_text(std::int64_t ns) {
    return py::str(root_global("pd").attr("Timestamp")(ns)).cast<std::string>();
}

}  // namespace

void check_training_settings(py::handle num_boost_round, py::handle log_evaluation_period, py::handle num_iterations) {
    const auto rounds = whole_number(num_boost_round, "num_boost_round", WholeForm::Integer);
    if (rounds < 1 || rounds > kLargestIterationCount) {
        throw py::value_error("num_boost_round must be from 1 to " + std::to_string(kLargestIterationCount) + ", got " +
                              repr_of(num_boost_round));
    }
    whole_number(log_evaluation_period, "log_evaluation_period", WholeForm::Integer);
    if (!py::isinstance<py::iterable>(num_iterations) || py::isinstance<py::str>(num_iterations)) {
        throw py::type_error("num_iterations must be a list of iteration counts, got " + repr_of(num_iterations));
    }
    for (auto n : num_iterations) {
        const auto count = whole_number(n, "each count of num_iterations", WholeForm::Integer);
        if (count < kSmallestIterationCount || count > kLargestIterationCount) {
            throw py::value_error("each count of num_iterations must lie from " +
                                  std::to_string(kSmallestIterationCount) + " to " +
                                  std::to_string(kLargestIterationCount) + ", got " + repr_of(n));
        }
    }
}

void check_init_scores(py::handle ret_col, py::handle init_score_dict) {
    for (auto item : py::reinterpret_borrow<py::dict>(init_score_dict)) {
        for (auto score : item.second) {
            if (std::isfinite(py::cast<double>(builtin("float")(score)))) continue;
            throw py::value_error(py::str(ret_col).cast<std::string>() + ": the initial score of " +
                                  py::str(item.first).cast<std::string>() + " is " +
                                  py::str(score).cast<std::string>() + ", so the booster predicts nothing usable");
        }
    }
}

void check_labels(py::handle df, py::handle ret_cols, py::handle decay_dict, py::handle split_date,
                  std::int64_t last_insample_ts, bool per_symbol, const LabelSteps& steps) {
    py::object index = df.attr("index");
    // An empty part may come of a date read otherwise than meant (20240103 as nanoseconds).
    const std::string read_as =
        " (sample_split_date " + repr_of(split_date) + " is read as " + timestamp_text(last_insample_ts) + ")";
    for (auto ret_col : ret_cols) {
        const LabelSplit split = split_label(df, ret_col, last_insample_ts);
        check_label_rows(index, split.rows, ret_col, per_symbol, read_as);
        // read as training gathers them: a column that is no number fails here
        for (auto decay : decay_dict[ret_col]) table_column(df, decay);
        const LabelParts y = scale_label(df, ret_col, split, steps.stats_y, steps.scaled_y);
        check_init_scores(ret_col, start_label(ret_col, y, steps.weight, steps.init_score).init_score_dict);
    }
}

}  // namespace rq::bind::model
