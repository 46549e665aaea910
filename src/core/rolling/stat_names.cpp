/*
 * Maps statistic names to types under three rules that differ in how they treat a name outside
 * their own set. The exact rule throws, the plain rule falls back to an extreme time, and the
 * blended and derived rules look at the first three letters before they throw.
 */
#include "core/rolling/stat_names.h"

#include <stdexcept>

namespace rq::core::rolling {

namespace {

constexpr std::size_t kPrefixLength = 3;

std::string_view prefix(std::string_view name) { return name.substr(0, kPrefixLength); }

bool is_plain(StatType t) {
    return t == StatType::Ewm || t == StatType::Mean || t == StatType::Max || t == StatType::Min ||
           t == StatType::Quantile || t == StatType::MaxTime || t == StatType::MinTime;
}

bool is_extreme_time(StatType t) { return t == StatType::MaxTime || t == StatType::MinTime; }

}  // namespace

int extreme_sign(std::string_view name) { return prefix(name) == "max" ? 1 : -1; }

StatType stat_type_of(std::string_view name) {
    auto t = parse_stat_type(name);
    if (!t) throw std::invalid_argument(kStatTypeError);
    return *t;
}

StatType plain_stat_type(std::string_view name) {
    auto t = parse_stat_type(name);
    if (t && is_plain(*t)) return *t;
    // Names such as "std" or "maxref" parse but are not plain, so they land here too: "std"
    // becomes MinTime and "maxref" MaxTime.
    return extreme_sign(name) > 0 ? StatType::MaxTime : StatType::MinTime;
}

StatType blended_stat_type(std::string_view name) {
    StatType t = plain_stat_type(name);
    // This catches the plain rule's fallback: "std" came back as MinTime but begins with neither
    // prefix.
    if (is_extreme_time(t) && prefix(name) != "max" && prefix(name) != "min") {
        throw std::invalid_argument(kStatTypeError);
    }
    return t;
}

StatType derived_stat_type(std::string_view name) {
    auto t = parse_stat_type(name);
    if (t && (*t == StatType::Std || *t == StatType::Lr || *t == StatType::Corr)) return *t;
    // Only the prefix counts, so "max" and "maxtime" also give MaxRef.
    if (prefix(name) == "max") return StatType::MaxRef;
    if (prefix(name) == "min") return StatType::MinRef;
    throw std::invalid_argument(kStatTypeError);
}

}  // namespace rq::core::rolling
