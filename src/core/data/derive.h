// Derivation of one feed's series from its raw 10-second series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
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

// Input series by input key; nullptr when absent.
using InputLookup = std::function<const double*(const std::string&)>;

// Buffer (rows values) for a new derived key; the pointer must stay valid for the call.
using DeriveSink = std::function<double*(const std::string& key)>;

// One derived key in result order, with the input key it comes from.
struct DerivedKey {
    std::string key;
    std::string source;
};

// Writes the derived series of one feed through `sink`, in key order, and returns the
// keys. Throws MissingKey naming an absent input or entry.
std::vector<DerivedKey> derive_series(const FeedName& feed, const DeriveNames& names, bool is_trade, double multiplier,
                                      std::span<const std::int64_t> ts, const InputLookup& input,
                                      const DeriveSink& sink);

// Hours from each row's interval end to the next funding; negative values absent.
void funding_time(const double* next_funding, std::span<const std::int64_t> ts, bool forward_fill, double* out);

}  // namespace rq::core::data
