// LightGBM's settings that name feature columns or files, judged on the user's table, and its round
// count, judged by the model's own rule.
#include "bind/model/lightgbm_table_rules.h"
#include "bind/model/lightgbm_params.h"
#include "bind/shapes.h"

#include "core/common/text.h"
#include "core/files/fd.h"
#include "core/model/lightgbm_lists.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace rq::bind::model {

namespace {

constexpr std::int64_t kMostRounds = std::numeric_limits<std::int32_t>::max();
constexpr double kHighestCInt = std::numeric_limits<std::int32_t>::max();

// A setting of one value per feature column: LightGBM's name, and what each value is.
struct FeatureListDef {
    const char* main;
    core::model::ItemRule items;
    const char* each;
};

// LightGBM keeps a monotone constraint in a signed byte: a larger number would wrap.
constexpr std::array<FeatureListDef, 5> kFeatureLists = {{
    {"monotone_constraints",
     {true, -128, 127},
     "an integer from -128 to 127 (below 0 decreasing, 0 unconstrained, above 0 increasing)"},
    {"feature_contri", {}, "a real number"},
    {"max_bin_by_feature", {true, 2, kHighestCInt}, "an integer from 2 to 2147483647"},
    {"cegb_penalty_feature_lazy", {}, "a real number"},
    {"cegb_penalty_feature_coupled", {}, "a real number"},
}};

constexpr const char* kCategorical = "categorical_feature";
constexpr const char* kInteraction = "interaction_constraints";
constexpr const char* kRounds = "num_iterations";
constexpr std::array<const char*, 2> kFileSettings = {"forcedsplits_filename", "forcedbins_filename"};
// How LightGBM is told a feature column by name rather than by position.
constexpr std::string_view kByName = "name:";
constexpr std::string_view kBlanks = " \t\n\r";
constexpr std::size_t kReadChunk = 1 << 16;
// Far above any file of forced splits or bins: a larger one (a huge file planted at the name, or one
// that grows as it is read) is refused rather than read into memory.
constexpr std::size_t kMostSettingFileBytes = std::size_t{256} << 20;

[[noreturn]] void refuse(const Named& setting, const std::string& words) {
    throw py::value_error(py::str(setting.key).cast<std::string>() + " in training_sub_params is " +
                          shown_repr(setting.value) + ": " + words);
}

std::string feature_count_words(const TrialTable& table) { return std::to_string(table.feature_count) + " here"; }

std::string positions_words(const TrialTable& table) {
    return "from 0 to " + std::to_string(table.feature_count - 1) + " here";
}

core::model::ItemRule position_rule(const TrialTable& table) {
    return {true, 0.0, static_cast<double>(table.feature_count) - 1.0};
}

void check_feature_list(py::handle params, const FeatureListDef& def, const TrialTable& table) {
    const auto setting = lightgbm_value(params, def.main);
    if (!setting) return;
    const auto length = core::model::list_length(lightgbm_text(setting->value), def.items);
    // an empty list is none given, as LightGBM reads it
    if (length && (*length == 0 || *length == table.feature_count)) return;
    refuse(*setting, "LightGBM takes a list of one value per feature column, " + feature_count_words(table) +
                         ", each " + def.each);
}

void check_categorical(py::handle params, const TrialTable& table) {
    const auto setting = lightgbm_value(params, kCategorical);
    if (!setting) return;
    const std::string text = lightgbm_text(setting->value);
    // names are LightGBM's to look up (its Python side hands it none of a table's, so it refuses them)
    if (text.starts_with(kByName) || core::model::list_length(text, position_rule(table))) return;
    refuse(*setting, "LightGBM takes feature columns by position, " + positions_words(table));
}

void check_interaction(py::handle params, const TrialTable& table) {
    const auto setting = lightgbm_value(params, kInteraction);
    if (!setting) return;
    const std::string text = lightgbm_text(lightgbm_params(params)[setting->key]);
    const auto groups = core::model::bracket_groups(text);
    bool kept = groups.has_value();
    for (std::size_t g = 0; kept && g < groups->size(); ++g) {
        for (const std::string_view item : (*groups)[g]) {
            kept = kept && core::model::list_length(item, position_rule(table)) == 1;
        }
    }
    if (kept) return;
    refuse(*setting, "LightGBM takes a list of lists of feature column positions, " + positions_words(table));
}

// The bytes of the regular file at `path`; an error's words otherwise. Opened without waiting, so
// that a pipe named there is refused rather than waited on.
std::optional<std::string> file_bytes(const std::string& path, std::string& bytes) {
    core::files::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::string(std::strerror(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    const std::string too_large = "larger than " + std::to_string(kMostSettingFileBytes >> 20) + " MiB";
    if (static_cast<std::size_t>(st.st_size) > kMostSettingFileBytes) return too_large;
    std::vector<char> chunk(kReadChunk);
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string(std::strerror(errno));
        if (n == 0) return std::nullopt;
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
        if (bytes.size() > kMostSettingFileBytes) return too_large;
    }
}

void check_file(py::handle params, const char* main) {
    const auto setting = lightgbm_value(params, main);
    if (!setting) return;
    const std::string path = written_text(setting->value);
    if (path.empty()) return;  // LightGBM's default: no file
    const std::string taken = "LightGBM takes the name of a JSON file";
    if (path.find_first_of(kBlanks) != std::string::npos) {
        refuse(*setting, taken + ", and reads a name only up to its first blank: name a file whose path holds none");
    }
    std::string bytes;
    if (const auto why = file_bytes(path, bytes))
        refuse(*setting, taken + ", and '" + path + "' cannot be read (" + *why + ")");
    try {
        py::module_::import("json").attr("loads")(py::bytes(bytes));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refuse(*setting, taken + ", and '" + path + "' holds no JSON (" + py::str(e.value()).cast<std::string>() + ")");
    }
}

}  // namespace

void check_round_counts(py::handle training_params) {
    const auto setting = lightgbm_value(training_params, kRounds);
    if (!setting) return;
    const std::string taken = "LightGBM trains that many rounds in place of num_boost_round, an integer from 1 to " +
                              std::to_string(kMostRounds);
    const py::object count = whole_as_int(setting->value);
    if (!is_integer(count)) {
        const bool number = real_value(count).has_value() && !is_bool(count);
        if (number) refuse(*setting, taken);
        throw py::type_error(py::str(setting->key).cast<std::string>() + " in training_sub_params is " +
                             shown_repr(setting->value) + ": " + taken);
    }
    const py::object n = integer_value(count);
    if (n < py::int_(1) || n > py::int_(kMostRounds)) refuse(*setting, taken);
}

void check_table_settings(py::handle training_params, const TrialTable& table) {
    for (const FeatureListDef& def : kFeatureLists) check_feature_list(training_params, def, table);
    check_categorical(training_params, table);
    check_interaction(training_params, table);
    for (const char* main : kFileSettings) check_file(training_params, main);
}

}  // namespace rq::bind::model
