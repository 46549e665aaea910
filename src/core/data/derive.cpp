#include "core/data/derive.h"

#include "core/data/failure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace rq::core::data {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = s.find(sep, start);
        parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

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
    const std::vector<std::string> parts = split(key.substr(0, key.find('.')), '_');
    if (parts.size() > 3) throw DataFailure("ValueError", "too many values to unpack (expected 3)");
    if (parts.size() < 3) {
        throw DataFailure("ValueError", "not enough values to unpack (expected 3, got " + std::to_string(parts.size()) + ")");
    }
    return {parts[0], parts[1], parts[2]};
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

void forward_fill(const double* in, std::size_t n, double* out) {
    double last = kNaN;
    for (std::size_t r = 0; r < n; ++r) {
        if (!std::isnan(in[r])) last = in[r];
        out[r] = last;
    }
}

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
    double last = kNaN;
    for (std::size_t r = 0; r < ts.size(); ++r) {
        double next = next_funding[r];
        if (forward_fill) {
            if (std::isnan(next)) {
                next = last;
            } else {
                last = next;
            }
        }
        const double hours = (next - static_cast<double>(ts[r]) / 1e9) / 3600.0;
        out[r] = hours < 0 ? kNaN : hours;
    }
}

std::vector<DerivedKey> derive_series(const FeedName& feed, const DeriveNames& names, bool is_trade, double multiplier,
                                      std::span<const std::int64_t> ts, const InputLookup& input,
                                      const DeriveSink& sink) {
    const std::string em = feed.exchange + "_" + feed.market;
    const std::string prefix = em + "_" + feed.symbol + ".";
    const std::string suffix = "_" + names.interval_text + "s";
    const std::size_t rows = ts.size();
    Builder b(sink);

    for (const auto& r : names.raw) {
        const std::string in_key = prefix + r;
        const double* src = input(in_key);
        if (!src) throw MissingKey(in_key);
        std::copy(src, src + rows, b.put(em + "." + r, in_key));
    }
    for (const auto& m : names.multiplied) {
        double* v = b.get(em + "." + m + suffix).first;
        for (std::size_t r = 0; r < rows; ++r) v[r] = v[r] * multiplier;
    }
    for (const auto& q : names.divided) {
        double* v = b.get(em + "." + q + suffix).first;
        for (std::size_t r = 0; r < rows; ++r) v[r] = v[r] / multiplier;
    }
    // each derived series: its source entry, then its own buffer
    auto derive = [&](const std::string& key, const std::string& from, auto&& fill) {
        auto [src, source] = b.get(from);
        fill(src, b.put(key, source));
    };
    auto copy = [&](const double* src, double* dst) { std::copy(src, src + rows, dst); };
    auto ffill = [&](const double* src, double* dst) { forward_fill(src, rows, dst); };
    auto hours = [&](bool fill) {
        return [&ts, fill](const double* src, double* dst) { funding_time(src, ts, fill, dst); };
    };
    for (const auto& i : names.interval) derive(em + ".c" + i + suffix, em + "." + i + suffix, copy);

    const std::string price_key = em + "." + names.price_source + suffix;
    const std::string funding_key = em + "." + names.funding_time_source + suffix;
    for (const auto& n : names.non_interval) {
        if (n == "price") {
            derive(em + ".price", price_key, ffill);
        } else if (n == "funding_time") {
            derive(em + ".funding_time", funding_key, hours(true));
        } else {
            derive(em + "." + n, em + "." + n + suffix, ffill);
        }
    }
    if (is_trade) {
        for (const auto& n : names.basic) {
            if (n == "price") {
                derive("price", price_key, copy);
            } else if (n == "move") {
                derive("move", em + "." + names.move_source + suffix,
                       [&](const double* src, double* dst) { running_sum(src, rows, dst); });
            } else if (n == "funding_time") {
                derive("funding_time", funding_key, hours(false));
            } else {
                derive(n, em + "." + n + suffix, copy);
            }
        }
    }
    return b.take();
}

}  // namespace rq::core::data
