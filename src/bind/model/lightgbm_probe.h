// LightGBM asked about the run's parameters before any booster is trained: a booster made on a few
// rows of the user's own table, quiet, and what LightGBM refuses said in the library's words.
#pragma once

#include "bind/common.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rq::bind::model {

// Runs `check` so that nothing of LightGBM's trials in it reaches the console or the caller's
// logger: LightGBM writes a refusal ("[LightGBM] [Fatal] ...") to the standard error itself,
// whatever its verbosity and its log callback, and its other lines to the standard output or
// through the logger of its Python package. The process's standard output and error go to memory
// meanwhile, and LightGBM's logger is a silent one; at the end both are restored as the caller had
// them, and what was written meanwhile that is not LightGBM's (another thread's lines) is written
// out. A thread the interpreter ends meanwhile (ThreadExit) gets its console back, not the logger.
void quietly(const std::function<void()>& check);

// The rows of the user's table LightGBM's check is made on: its feature columns, named as training
// names them, at a few rows that stand for each label's in-sample and out-of-sample rows
// (core::model::range_rows: the first label's first in-sample rows, and each label's smallest
// and largest value), each row labelled with that label. So the check sees the table's feature
// count and names, and labels of its own, at the cost of a few rows.
struct TrialTable {
    py::object features, label;
    std::size_t feature_count = 0;
};
TrialTable trial_table(py::handle df, py::handle feature_cols, py::handle ret_cols, std::int64_t last_insample_ts);

// A booster made on `table` with `params` as lgb.train makes one (handed over as the run hands
// them, lightgbm_params; a custom objective as "none"; the table's set taking the parameters),
// quiet unless the parameters name LightGBM's verbosity (then read as given, for LightGBM to
// check): LightGBM's error for what it refuses raised as it is.
py::object probe_booster(py::dict params, const TrialTable& table);

// Whether `error` is LightGBM's refusal (its LightGBMError).
bool is_lightgbm_error(py::error_already_set& error);

// LightGBM's words without where its own build failed a check (" at <path>, line <n> .").
std::string lightgbm_words(std::string_view words);

// What LightGBM takes for the parameter `key`, which it refused in `words` with the parameters of
// `base` beside it (the run's objective and output count): "LightGBM takes an integer above 1 and
// at most 131072 (...)", "a real number above 0", "a flag (True or False)", "a list of real
// numbers", the kind and bounds found by asking LightGBM about the key with a text and with the
// lowest and highest numbers of that kind; LightGBM's own words (lightgbm_words) for any other
// refusal.
std::string taken_words(py::handle base, py::handle key, std::string_view words, const TrialTable& table);

// What LightGBM takes for `key`, when its number `value` is one LightGBM would read otherwise
// than given: an integer beyond the C int LightGBM reads an integer setting as, which it would
// wrap ("LightGBM takes an integer above 1 and at most 131072 (...)", the C int's bounds where
// LightGBM states none), or a real number that is not finite for a real setting ("LightGBM takes
// a finite real number above 0"); none for any other value.
std::optional<std::string> misread_number_words(py::handle base, py::handle key, py::handle value,
                                                const TrialTable& table);

}  // namespace rq::bind::model
