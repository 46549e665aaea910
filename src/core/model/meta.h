// The meta files of a results folder: the eleven members in their fixed order, which
// entries of the meta folder lead to a loader, and how each JSON member is narrowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rq::core::model {

// How a member is carried into a copy and narrowed.
enum class MetaShape {
    Copied,         // held as a path, copied whole
    ByLabel,        // label column -> value
    ByIteration,    // label column -> "ni" + N -> value
    ByPrediction,   // label column -> "prediction" -> "ni" + N -> "s" + i -> value
    MetricHistory,  // label column -> sample -> metric -> list of values per iteration
};

struct MetaMember {
    std::string_view key;
    std::string_view file;
    MetaShape shape;
};

// The eleven members, in the meta dictionary's order.
const std::vector<MetaMember>& meta_members();
const MetaMember& meta_member(std::string_view key);

// The loader an entry of the meta folder leads to ("load_" + its stem), or nothing. A
// member's stem leads to its loader only when the member's own file is listed beside it
// (a backup or stray name alone is skipped); "scripts", "overall" and "evaluated_symbols"
// lead to theirs; every other entry (hidden files, notes, "meta", "results", "all") is
// skipped, so no stray file fails a load or makes it recurse.
std::optional<std::string> meta_loader(std::string_view entry, const std::vector<std::string>& listing);

// The filters as their text forms; a filter that is off is absent.
struct Filters {
    std::optional<std::string> horizon;
    std::optional<std::string> iteration;
    std::optional<std::string> signal;
};

// The filter a selected key is formed from.
enum class Filter { Horizon, Iteration, Signal };

// One narrowing step on a JSON value: the dictionary reached by `path` from the top
// becomes a new one holding only `key`, the key of `filter` (Select), or every list two
// levels below it is cut to the iteration filter's length (CutLists).
struct Narrowing {
    enum class Op { Select, CutLists };
    Op op;
    std::vector<std::string> path;
    std::string key;
    Filter filter = Filter::Horizon;
};

// The steps for a member, in order; they nest: the iteration filter acts only with a
// horizon, the signal only with both.
std::vector<Narrowing> narrowing_plan(MetaShape shape, const Filters& filters);
// The first of them: the horizon's label column selected at the top.
Narrowing horizon_selection(std::string_view horizon_text);

// The refusal of a Select step whose key a level lacks: the filter and its value, the levels
// above (their keys), `where` (a file's name, or empty for the report's folders) and the keys
// the level holds. A value written as a whole float ("300.0") forms another key than its
// integer ("ret-300"); when the level holds that key, the message says so.
std::string unheld_key_message(const Narrowing& step, const Filters& filters, std::string_view where,
                               const std::vector<std::string>& held);

// Keys of a narrowed level; a horizon key is refused (UnsafeName) when, as a folder name,
// it would lead outside the results folder.
std::string horizon_key(std::string_view horizon_text);
std::string iteration_key(std::string_view iteration_text);
std::string signal_key(std::string_view signal_text);

// How many values of a list of `length` stay when it is cut to its first `count` (a
// negative count drops that many from the end).
std::size_t kept_length(std::size_t length, std::int64_t count);

}  // namespace rq::core::model
