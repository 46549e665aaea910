// Derivation of one feed's series from its raw 10-second series.
#pragma once

#include "core/data/grid.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace rq::core::data {

// Name lists and sources, as configured at the time of the call.
struct DeriveNames {
    std::string price_source;                                                     // bare name of the price series
    std::string move_source;                                                      // bare name summed into "move"
    std::string funding_time_source;                                              // bare name of the next-funding times
    std::string interval_text;                                                    // dump interval as text ("10")
    std::vector<std::string> raw;                                                 // suffixed raw names of the market
    std::vector<std::string> multiplied, divided, interval, non_interval, basic;  // bare names
};

struct FeedName {
    std::string exchange, market, symbol;
};

// The feed named by the first key whose text after its last "." is `price_key`.
FeedName identify_feed(std::span<const std::string> keys, const std::string& price_key);

// Throws DataFailure("ValueError") when the first of `names` that identify_feed would
// take names another feed than `expected`; names without such a key pass.
void check_feed_names(std::span<const std::string> names, const std::string& price_key, const FeedName& expected);

// Input series by input key, in runs of rows read where they lie; none when absent.
using InputLookup = std::function<std::optional<ColumnRuns>(const std::string&)>;

// Buffer (rows values) for a new derived key; the pointer must stay valid for the call.
using DeriveSink = std::function<double*(const std::string& key)>;

// One derived key in result order, with the input key it comes from.
struct DerivedKey {
    std::string key;
    std::string source;
};

// What a derivation computes when only some of its keys are wanted: the steps whose result
// a wanted key reads (in derivation order), the wanted keys, which go to the sink, and the
// keys computed only as another key's source, in buffers of the derivation's own. Every
// input is still looked up and every key still listed, so a missing one fails as before.
struct DeriveSelection {
    std::vector<bool> runs;
    std::unordered_set<std::string> kept;
    std::unordered_set<std::string> scratch;
    std::unordered_set<std::string> inputs;  // the raw names whose input series a step copies
};

// The selection of a feed's derivation for the keys `wanted` accepts, planned from the names.
DeriveSelection select_derivation(const FeedName& feed, const DeriveNames& names, bool is_trade,
                                  const std::function<bool(const std::string&)>& wanted);

// Writes the derived series of one feed through `sink`, in key order, and returns the
// keys. Throws MissingKey naming an absent input or entry. With a selection, only its kept
// keys reach the sink.
std::vector<DerivedKey> derive_series(const FeedName& feed, const DeriveNames& names, bool is_trade, double multiplier,
                                      std::span<const std::int64_t> ts, const InputLookup& input,
                                      const DeriveSink& sink, const DeriveSelection* selection = nullptr);

// Hours from each row's interval end to the next funding; negative values absent.
void funding_time(const double* next_funding, std::span<const std::int64_t> ts, bool forward_fill, double* out);

}  // namespace rq::core::data
