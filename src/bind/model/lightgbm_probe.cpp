// LightGBM's own check of the run's parameters, made quietly on a booster of a few rows of the
// user's table, and what it refuses said in the library's words.
#include "bind/model/lightgbm_probe.h"
#include "bind/model/lightgbm_params.h"
#include "bind/model/run.h"
#include "bind/frame.h"

#include "core/common/text.h"
#include "core/model/gather.h"
#include "core/files/fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

namespace rq::bind::model {

namespace {

// ---- the quiet trial ------------------------------------------------------------------------

constexpr std::array<int, 2> kConsoleFds = {STDOUT_FILENO, STDERR_FILENO};
// How LightGBM begins each line it writes, a refusal's included.
constexpr std::string_view kLightgbmLine = "[LightGBM] ";
// LightGBM's Python package: its logger and the names of the logger's two methods.
constexpr std::array<const char*, 3> kLoggerNames = {"_LOGGER", "_INFO_METHOD_NAME", "_WARNING_METHOD_NAME"};

// What the host holds of the console not yet written, written, so that it is not held back with
// a trial's lines.
void flush_host_consoles() {
    py::object sys = py::module_::import("sys");
    for (const char* name : {"stdout", "stderr"}) {
        py::object stream = py::getattr(sys, name, py::none());
        if (stream.is_none() || !py::hasattr(stream, "flush")) continue;
        try {
            stream.attr("flush")();
        } catch (py::error_already_set&) {  // a closed stream holds nothing to write
        }
    }
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a console that takes nothing more loses the rest, as it would have
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What was written into `memory`, without LightGBM's lines (a refusal's ends in a blank one).
std::string others_lines(int memory) {
    std::string written;
    char buffer[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(memory, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    std::string kept;
    bool lightgbm = false;
    for (std::size_t start = 0; start < written.size();) {
        const std::size_t end = written.find('\n', start);
        const std::size_t next = end == std::string::npos ? written.size() : end + 1;
        const std::string_view line(written.data() + start, next - start);
        lightgbm = line.starts_with(kLightgbmLine) || (lightgbm && core::common::strip_spaces(line).empty());
        if (!lightgbm) kept += line;
        start = next;
    }
    return kept;
}

// The process's standard output and error held in memory while it lives; at its end (which calls
// nothing of the interpreter's) restored, and what was written meanwhile written out but
// LightGBM's lines.
class HeldConsoles {
public:
    HeldConsoles() {
        std::fflush(nullptr);
        for (std::size_t k = 0; k < kConsoleFds.size(); ++k) {
            const int fd = kConsoleFds[k];
            core::files::Fd memory(::memfd_create("ravelquist-quiet-trial", MFD_CLOEXEC));
            core::files::Fd saved(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            // Appending: the C library's stream may move the shared offset back to where it thinks it
            // wrote last, and its next line would then overwrite what another thread wrote meanwhile.
            // A console the process does not have, or no memory for it, is left as it is.
            if (!memory || !saved || ::fcntl(memory.get(), F_SETFL, O_APPEND) != 0 || ::dup2(memory.get(), fd) < 0)
                continue;
            held_[k] = Held{fd, std::move(saved), std::move(memory)};
        }
    }
    ~HeldConsoles() {
        std::fflush(nullptr);
        for (Held& held : held_) {
            if (!held.saved) continue;
            ::dup2(held.saved.get(), held.fd);
            write_all(held.fd, others_lines(held.memory.get()));
        }
    }
    HeldConsoles(const HeldConsoles&) = delete;
    HeldConsoles& operator=(const HeldConsoles&) = delete;

private:
    struct Held {
        int fd = -1;
        core::files::Fd saved, memory;
    };
    std::array<Held, kConsoleFds.size()> held_;
};

// LightGBM's Python logger made a silent one until `restore`.
class SilentLogger {
public:
    SilentLogger() : basic_(root_global("lgb").attr("basic")) {
        for (const char* name : kLoggerNames) {
            if (!py::hasattr(basic_, name)) return;  // a LightGBM without them logs as it does
        }
        for (std::size_t k = 0; k < kLoggerNames.size(); ++k) saved_[k] = basic_.attr(kLoggerNames[k]);
        py::cpp_function silent([](const py::args&) {});
        basic_.attr(kLoggerNames[0]) =
            py::module_::import("types").attr("SimpleNamespace")(py::arg("info") = silent, py::arg("warning") = silent);
        basic_.attr(kLoggerNames[1]) = py::str("info");
        basic_.attr(kLoggerNames[2]) = py::str("warning");
    }
    void restore() {
        if (!saved_[0]) return;
        for (std::size_t k = 0; k < kLoggerNames.size(); ++k) basic_.attr(kLoggerNames[k]) = saved_[k];
    }

private:
    py::object basic_;
    std::array<py::object, kLoggerNames.size()> saved_;
};

}  // namespace

RQ_CATCHES_THREAD_EXIT void quietly(const std::function<void()>& check) {
    flush_host_consoles();
    SilentLogger logger;
    {
        const HeldConsoles consoles;
        try {
            check();
        } catch (ThreadExit&) {
            throw;
        } catch (...) {
            logger.restore();
            throw;
        }
    }
    logger.restore();
}

namespace {

// ---- the probe booster ----------------------------------------------------------------------

// The first in-sample rows of the first label LightGBM's check sees, besides each label's extremes.
constexpr std::size_t kTrialRows = 16;

// LightGBM's names of its verbosity: read as given when given, for LightGBM to check them (the
// trial is quiet whatever they say), else quiet.
constexpr std::array<const char*, 2> kVerbosityKeys = {"verbose", "verbosity"};
// The objective LightGBM is handed with a custom one, as lgb.train hands it.
constexpr const char* kCustomObjective = "none";

}  // namespace

TrialTable trial_table(py::handle df, py::handle feature_cols, py::handle ret_cols, std::int64_t last_insample_ts) {
    std::vector<std::size_t> rows;
    std::vector<double> labels;
    bool first = true;
    for (auto ret_col : ret_cols) {
        const HeldView label = table_column(df, ret_col);
        const LabelRows parts = label_rows(df, ret_col, last_insample_ts);
        for (const auto* part : {&parts.train, &parts.test}) {
            const std::size_t leading = first && part == &parts.train ? kTrialRows : 0;
            for (const std::size_t r : core::model::range_rows(label, *part, leading)) {
                rows.push_back(r);
                labels.push_back(label.at(r, 0));
            }
        }
        first = false;
    }
    TrialTable table;
    py::object index = df.attr("index").attr("take")(positions_array(rows));
    table.features = gather_frame(df, feature_cols, rows, index);
    table.label = owned_array(std::move(labels));
    table.feature_count = py::len(feature_cols);
    return table;
}

py::object probe_booster(py::dict given, const TrialTable& table) {
    py::dict params = lightgbm_params(given);
    if (PyCallable_Check(params.attr("get")("objective").ptr()) != 0) params["objective"] = kCustomObjective;
    bool verbosity_given = false;
    for (const char* key : kVerbosityKeys) verbosity_given = verbosity_given || !params.attr("get")(key).is_none();
    if (!verbosity_given) params["verbose"] = -1;
    py::object lgb = root_global("lgb");
    // the set takes the parameters as lgb.train gives them to its training set
    py::object data = lgb.attr("Dataset")(table.features, py::arg("label") = table.label, py::arg("params") = params);
    return lgb.attr("Booster")(py::arg("params") = params, py::arg("train_set") = data);
}

bool is_lightgbm_error(py::error_already_set& error) {
    return error.matches(root_global("lgb").attr("basic").attr("LightGBMError"));
}

// ---- LightGBM's words -----------------------------------------------------------------------

namespace {

// What LightGBM reads a parameter as, by the words it refuses a value in.
enum class Takes { Unknown, Integer, Real, Flag, RealList };

// A bound LightGBM checks a number against: "(num_leaves) > (1)" is a lower one, not inclusive.
struct Limit {
    bool lower = true;
    bool inclusive = false;
    double value = 0.0;
};

struct Reading {
    Takes takes = Takes::Unknown;
    std::optional<Limit> limit;
};

constexpr std::string_view kParameterWords = "Parameter ";
constexpr std::string_view kIntegerWords = " should be of type int, got ";
constexpr std::string_view kRealWords = " should be of type double, got ";
constexpr std::string_view kFlagWords = R"( should be "true"/"+" or "false"/"-", got )";
// Its number reader's words for a text that begins no number ("x"), about any parameter.
constexpr std::string_view kUnknownTokenWords = "Unknown token ";
// The C++ library's words for an item of a list of real numbers that is none ("x").
constexpr std::string_view kRealListWords = "stod";
constexpr std::string_view kCheckWords = "Check failed: ";
constexpr std::string_view kCheckAtWords = " at ";
constexpr std::string_view kCheckLineWords = ", line ";

bool is_name(std::string_view text) {
    return !text.empty() &&
           std::ranges::all_of(text, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// "(<name>) <op> (<number>) at ...", a check of one parameter against a number.
std::optional<Limit> checked_limit(std::string_view check) {
    if (!check.starts_with('(')) return std::nullopt;
    const std::size_t name_end = check.find(") ");
    if (name_end == std::string_view::npos || !is_name(check.substr(1, name_end - 1))) return std::nullopt;
    std::string_view rest = check.substr(name_end + 2);
    const std::size_t op_end = rest.find(" (");
    if (op_end == std::string_view::npos) return std::nullopt;
    const std::string_view op = rest.substr(0, op_end);
    rest = rest.substr(op_end + 2);
    const std::size_t number_end = rest.find(')');
    if (number_end == std::string_view::npos || !rest.substr(number_end + 1).starts_with(kCheckAtWords))
        return std::nullopt;
    const std::string_view number = rest.substr(0, number_end);
    Limit limit;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), limit.value);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    if (op == ">" || op == ">=") {
        limit.lower = true;
    } else if (op == "<" || op == "<=") {
        limit.lower = false;
    } else {
        return std::nullopt;
    }
    limit.inclusive = op.size() == 2;
    return limit;
}

Reading read_words(std::string_view words) {
    Reading out;
    if (words.starts_with(kParameterWords)) {
        if (words.find(kIntegerWords) != std::string_view::npos) out.takes = Takes::Integer;
        if (words.find(kRealWords) != std::string_view::npos) out.takes = Takes::Real;
        if (words.find(kFlagWords) != std::string_view::npos) out.takes = Takes::Flag;
    } else if (words.starts_with(kUnknownTokenWords)) {
        out.takes = Takes::Real;
    } else if (core::common::strip_spaces(words) == kRealListWords) {
        out.takes = Takes::RealList;
    } else if (words.starts_with(kCheckWords)) {
        out.limit = checked_limit(words.substr(kCheckWords.size()));
    }
    return out;
}

// The shortest text that reads back as `value`: "0" for LightGBM's "0.0".
std::string number_text(double value) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

std::string limit_text(const Limit& limit) {
    const char* words =
        limit.lower ? (limit.inclusive ? "at least " : "above ") : (limit.inclusive ? "at most " : "below ");
    return words + number_text(limit.value);
}

}  // namespace

std::string lightgbm_words(std::string_view words) {
    std::string_view kept = core::common::strip_spaces(words);
    if (kept.starts_with(kCheckWords)) {
        const std::size_t at = kept.rfind(kCheckAtWords);
        if (at != std::string_view::npos && kept.find(kCheckLineWords, at) != std::string_view::npos)
            kept = kept.substr(0, at);
    }
    return std::string(kept);
}

namespace {

// LightGBM's words, when it refuses `value` for `key` beside the others of `base`, else none.
std::optional<std::string> refusal_of(py::handle base, py::handle key, py::object value, const TrialTable& table) {
    py::dict params = builtin("dict")(base);
    params[key] = std::move(value);
    try {
        probe_booster(within_thread_budget(params, false), table);
    } catch (py::error_already_set& e) {
        if (!is_lightgbm_error(e)) throw;
        return py::str(e.value()).cast<std::string>();
    }
    return std::nullopt;
}

// How LightGBM reads `key`, by its words for a text.
Takes kind_of(py::handle base, py::handle key, const TrialTable& table) {
    const auto text = refusal_of(base, key, py::str("x"), table);
    return text ? read_words(*text).takes : Takes::Unknown;
}

// What LightGBM takes of a number kind: its bounds, found by asking about the lowest and the highest
// number of that kind (LightGBM reads an integer as a C int); with `c_int_bounds` an integer's
// bounds that LightGBM does not state are the C int's.
std::string number_words(py::handle base, py::handle key, bool integer, bool c_int_bounds, bool finite,
                         const TrialTable& table) {
    constexpr auto kLowestInt = std::numeric_limits<std::int32_t>::min();
    constexpr auto kHighestInt = std::numeric_limits<std::int32_t>::max();
    const py::object lowest =
        integer ? py::object(py::int_(kLowestInt)) : py::object(py::float_(std::numeric_limits<double>::lowest()));
    const py::object highest =
        integer ? py::object(py::int_(kHighestInt)) : py::object(py::float_(std::numeric_limits<double>::max()));
    std::string bounds;
    for (const auto& [value, lower] : {std::pair{lowest, true}, std::pair{highest, false}}) {
        std::optional<Limit> limit;
        if (const auto text = refusal_of(base, key, value, table)) limit = read_words(*text).limit;
        if (limit && limit->lower != lower) limit.reset();
        if (!limit && c_int_bounds) limit = Limit{lower, true, static_cast<double>(lower ? kLowestInt : kHighestInt)};
        if (!limit) continue;
        bounds += (bounds.empty() ? " " : " and ") + limit_text(*limit);
    }
    return integer ? "LightGBM takes an integer" + bounds + " (int or numpy integer, not float or bool)"
                   : std::string("LightGBM takes a ") + (finite ? "finite " : "") + "real number" + bounds;
}

}  // namespace

std::string taken_words(py::handle base, py::handle key, std::string_view words, const TrialTable& table) {
    Reading read = read_words(words);
    // a value out of bounds: a text tells how LightGBM reads the key
    if (read.takes == Takes::Unknown && read.limit) read.takes = kind_of(base, key, table);
    if (read.takes == Takes::Unknown) return lightgbm_words(words);
    if (read.takes == Takes::Flag) return "LightGBM takes a flag (True or False)";
    if (read.takes == Takes::RealList) return "LightGBM takes a list of real numbers";
    return number_words(base, key, read.takes == Takes::Integer, false, false, table);
}

std::optional<std::string> misread_number_words(py::handle base, py::handle key, py::handle value,
                                                const TrialTable& table) {
    const py::object number = integer_value(value);
    if (is_integer(number)) {
        const bool beyond = number < py::int_(std::numeric_limits<std::int32_t>::min()) ||
                            number > py::int_(std::numeric_limits<std::int32_t>::max());
        if (!beyond || kind_of(base, key, table) != Takes::Integer) return std::nullopt;
        return number_words(base, key, true, true, false, table);
    }
    // a float of any width; a text or a bool is left to LightGBM's own reading
    const bool real = PyFloat_Check(number.ptr()) != 0 || py::isinstance(number, root_global("np").attr("floating"));
    if (!real || std::isfinite(py::cast<double>(number)) || kind_of(base, key, table) != Takes::Real)
        return std::nullopt;
    return number_words(base, key, false, false, true, table);
}

}  // namespace rq::bind::model
