// What the model-performance sheet plots, computed from the sample columns: equal-frequency
// signal groups and their mean labels, trimmed histogram values, tail curves over time and
// per decay multiplier, and the text of a statistics cell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rq::core::model {

// Number of equal-frequency signal groups of the group-mean panel.
inline constexpr int kSignalGroups = 100;
// Share of values dropped from each end of a sorted series before its histogram.
inline constexpr double kOutlierShare = 0.01;
// Tail fractions of the tail and decay panels, in drawing order.
inline constexpr double kTailFractions[] = {0.01, 0.05, 0.1};
// Decimal places shown in a statistics cell.
inline constexpr int kCellDecimals = 4;

// A group code marking a row that falls into no group.
inline constexpr std::int64_t kNoGroup = -1;

// Equal-frequency group edges of `values` (missing values skipped): the quantiles 0, 1/groups,
// ..., 1 with linear interpolation, coinciding edges dropped. Empty without a present value.
std::vector<double> quantile_edges(std::span<const double> values, int groups);

// The group code of every value over `edges`: the lowest edge belongs to group 0, every group
// includes its upper edge, and a missing value or one outside the edges gets kNoGroup.
std::vector<std::int64_t> group_codes(std::span<const double> values, std::span<const double> edges);

// Mean of `labels` per group code, for the codes that occur, ascending (missing labels
// skipped; a group without a label has a missing mean).
struct GroupMeans {
    std::vector<std::int64_t> codes;
    std::vector<double> means;
};
GroupMeans group_means(std::span<const std::int64_t> codes, std::span<const double> labels);

// `values` sorted ascending (missing values last) without the whole part of share x n values
// at each end.
std::vector<double> trimmed_sorted(std::span<const double> values, double share);

// Which side of a threshold a tail takes; both comparisons are strict, and a missing value or
// threshold selects nothing.
enum class TailSide { Top, Bottom };
std::vector<bool> tail_mask(std::span<const double> signal, double threshold, TailSide side);

// The running sum of the tail's labels in row order (missing labels skipped), one point per
// timestamp of a tail row: the last present running sum at that timestamp, missing when the
// timestamp's tail labels are all missing. Timestamps ascend.
struct TailCurve {
    std::vector<std::int64_t> ts;
    std::vector<double> values;
};
TailCurve tail_curve(std::span<const std::int64_t> ts, std::span<const double> labels, const std::vector<bool>& mask);

// Mean of one column over the tail rows (missing values skipped; missing without a value).
double tail_mean(std::span<const double> column, const std::vector<bool>& mask);

// The column of a statistics table that holds a tail threshold: int(100 x (1 - q)) + "%" for
// the top tail, int(100 x q) + "%" for the bottom tail.
std::string tail_threshold_column(double fraction, TailSide side);
// A fraction as the whole percent that titles and labels show: int(q x 100).
int percent_of(double fraction);

// Columns of a sample table whose names begin so hold decay labels.
inline constexpr std::string_view kDecayColumnPrefix = "y_true_decay";
bool is_decay_column(std::string_view name);

// A decay column's multiplier: its name's label field (names.h), read as a number.
struct BadMultiplier : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
double decay_multiplier(std::string_view column_name);
// Positions of `names` ordered by ascending multiplier, equal multipliers in table order.
std::vector<std::size_t> decay_order(const std::vector<std::string>& names);

// A statistic as its cell shows it: rounded to kCellDecimals places (ties to even), written as
// the shortest decimal that reads back as the rounded value, with at least one digit after the
// point; nothing when there is no value.
std::optional<std::string> cell_text(std::optional<double> value);
// The sample size as its cell shows it: the count with its fraction dropped.
std::optional<std::string> size_text(std::optional<double> count);

// `count` evenly spaced values from `lo` to `hi`, both included.
std::vector<double> evenly_spaced(double lo, double hi, std::size_t count);

}  // namespace rq::core::model
