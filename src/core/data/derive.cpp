#include "core/data/derive.h"

#include "core/common/fill.h"
#include "core/common/numeric.h"
#include "core/common/text.h"
#include "core/common/time.h"
#include "core/data/failure.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace rq::core::data {

namespace {

using common::forward_fill;
using common::kNaN;
using common::kNsPerSecondF;
using common::kSecondsPerHourF;

// The first key whose text after its last "." is `price_key`, or nullptr.
const std::string* find_price_key(std::span<const std::string> keys, const std::string& price_key) {
    for (const auto& k : keys) {
        const std::size_t dot = k.rfind('.');
        if ((dot == std::string::npos ? std::string_view(k) : std::string_view(k).substr(dot + 1)) == price_key) {
            return &k;
        }
    }
    return nullptr;
}

// Exchange, market and symbol from a key's text before its first ".".
FeedName feed_of(const std::string& key) {
    const std::vector<std::string_view> parts = common::split(std::string_view(key).substr(0, key.find('.')), '_');
    if (parts.size() > 3) throw DataFailure("ValueError", "too many values to unpack (expected 3)");
    if (parts.size() < 3) {
        throw DataFailure("ValueError",
                          "not enough values to unpack (expected 3, got " + std::to_string(parts.size()) + ")");
    }
    return {std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
}

// The result under construction: keys keep the place of their first assignment.
class Builder {
public:
    explicit Builder(const DeriveSink& sink) : sink_(sink) {}

    // The buffer of a new or replaced entry.
    double* put(const std::string& key, const std::string& source) {
        auto it = pos_.find(key);
        if (it != pos_.end()) {
            keys_[it->second].source = source;
            return ptr_[it->second];
        }
        pos_.emplace(key, keys_.size());
        keys_.push_back({key, source});
        ptr_.push_back(sink_(key));
        return ptr_.back();
    }
    std::pair<double*, std::string> get(const std::string& key) const {
        auto it = pos_.find(key);
        if (it == pos_.end()) throw MissingKey(key);
        return {ptr_[it->second], keys_[it->second].source};
    }
    std::vector<DerivedKey> take() { return std::move(keys_); }

private:
    const DeriveSink& sink_;
    std::vector<DerivedKey> keys_;
    std::vector<double*> ptr_;
    std::unordered_map<std::string, std::size_t> pos_;
};

void running_sum(const double* in, std::size_t n, double* out) {
    double acc = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
        if (std::isnan(in[r])) {
            out[r] = kNaN;
        } else {
            acc += in[r];
            out[r] = acc;
        }
    }
}

}  // namespace

FeedName identify_feed(std::span<const std::string> keys, const std::string& price_key) {
    const std::string* k = find_price_key(keys, price_key);
    if (!k) throw DataFailure("ValueError", "no input series named after the price source '" + price_key + "'");
    return feed_of(*k);
}

void check_feed_names(std::span<const std::string> names, const std::string& price_key, const FeedName& expected) {
    const std::string* k = find_price_key(names, price_key);
    if (!k) return;
    const FeedName got = feed_of(*k);
    if (got.exchange != expected.exchange || got.market != expected.market || got.symbol != expected.symbol) {
        throw DataFailure("ValueError", "the day file's column '" + *k + "' names the feed " + got.exchange + "_" +
                                            got.market + "_" + got.symbol + " instead of " + expected.exchange + "_" +
                                            expected.market + "_" + expected.symbol);
    }
}

void funding_time(const double* next_funding, std::span<const std::int64_t> ts, bool forward_fill, double* out) {
    common::ForwardFill fill;
    for (std::size_t r = 0; r < ts.size(); ++r) {
        const double next = forward_fill ? fill(next_funding[r]) : next_funding[r];
        const double hours = (next - static_cast<double>(ts[r]) / kNsPerSecondF) / kSecondsPerHourF;
        out[r] = hours < 0 ? kNaN : hours;
    }
}

namespace {

// One feed's derivation: the result under construction and the names its keys are made of.
class Derivation {
public:
    Derivation(const FeedName& feed, const DeriveNames& names, std::span<const std::int64_t> ts, const DeriveSink& sink)
        : names_(names), ts_(ts), b_(sink), em_(feed.exchange + "_" + feed.market),
          input_prefix_(em_ + "_" + feed.symbol + "."), suffix_("_" + names.interval_text + "s") {}

private:
    std::size_t rows() const { return ts_.size(); }
    std::string raw_key(const std::string& bare) const { return em_ + "." + bare + suffix_; }

    // A derived series: its source entry, then its own buffer.
    template <class Fill>
    void derive(const std::string& key, const std::string& from, Fill&& fill) {
        auto [src, source] = b_.get(from);
        fill(src, b_.put(key, source));
    }
    auto copy() const {
        return [n = rows()](const double* src, double* dst) { std::copy(src, src + n, dst); };
    }
    auto ffill() const {
        return [n = rows()](const double* src, double* dst) { forward_fill(src, n, dst); };
    }
    auto hours(bool fill) const {
        return [ts = ts_, fill](const double* src, double* dst) { funding_time(src, ts, fill, dst); };
    }

public:
    // The input series of every raw name, under the feed's exchange-market key.
    void copy_raw_entries(const InputLookup& input) {
        for (const auto& r : names_.raw) {
            const std::string in_key = input_prefix_ + r;
            const double* src = input(in_key);
            if (!src) throw MissingKey(in_key);
            std::copy(src, src + rows(), b_.put(em_ + "." + r, in_key));
        }
    }

    // Prices into the trade symbol's units (times the multiplier), quantities divided.
    void rescale(double multiplier) {
        for (const auto& m : names_.multiplied) {
            double* v = b_.get(raw_key(m)).first;
            for (std::size_t r = 0; r < rows(); ++r) v[r] = v[r] * multiplier;
        }
        for (const auto& q : names_.divided) {
            double* v = b_.get(raw_key(q)).first;
            for (std::size_t r = 0; r < rows(); ++r) v[r] = v[r] / multiplier;
        }
    }

    void add_running_copies() {
        for (const auto& i : names_.interval) derive(em_ + ".c" + i + suffix_, raw_key(i), copy());
    }

    // Forward-filled price and the market's other non-interval series.
    void add_filled_series() {
        for (const auto& n : names_.non_interval) {
            if (n == "price") {
                derive(em_ + ".price", raw_key(names_.price_source), ffill());
            } else if (n == "funding_time") {
                derive(em_ + ".funding_time", raw_key(names_.funding_time_source), hours(true));
            } else {
                derive(em_ + "." + n, raw_key(n), ffill());
            }
        }
    }

    // The trade feed's plain series, gaps kept.
    void add_basic_series() {
        for (const auto& n : names_.basic) {
            if (n == "price") {
                derive("price", raw_key(names_.price_source), copy());
            } else if (n == "move") {
                derive("move", raw_key(names_.move_source),
                       [n = rows()](const double* src, double* dst) { running_sum(src, n, dst); });
            } else if (n == "funding_time") {
                derive("funding_time", raw_key(names_.funding_time_source), hours(false));
            } else {
                derive(n, raw_key(n), copy());
            }
        }
    }

    std::vector<DerivedKey> take() { return b_.take(); }

private:
    const DeriveNames& names_;
    std::span<const std::int64_t> ts_;
    Builder b_;
    std::string em_, input_prefix_, suffix_;
};

}  // namespace

std::vector<DerivedKey> derive_series(const FeedName& feed, const DeriveNames& names, bool is_trade, double multiplier,
                                      std::span<const std::int64_t> ts, const InputLookup& input,
                                      const DeriveSink& sink) {
    Derivation d(feed, names, ts, sink);
    d.copy_raw_entries(input);
    d.rescale(multiplier);
    d.add_running_copies();
    d.add_filled_series();
    if (is_trade) d.add_basic_series();
    return d.take();
}

}  // namespace rq::core::data
