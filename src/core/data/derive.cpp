#include "core/data/derive.h"

#include "core/data/failure.h"

#include <cmath>
#include <limits>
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

// The result under construction: keys keep the place of their first assignment.
class Builder {
public:
    Builder(std::vector<Derived>& out, std::size_t rows) : out_(out), rows_(rows) {}

    // A new or replaced entry; returns its buffer, sized to the rows.
    Derived& put(const std::string& key, const std::string& source) {
        auto it = pos_.find(key);
        std::size_t i;
        if (it != pos_.end()) {
            i = it->second;
        } else {
            i = used_++;
            pos_.emplace(key, i);
            if (out_.size() < used_) out_.emplace_back();
            out_[i].key = key;
        }
        out_[i].source = source;
        out_[i].values.resize(rows_);
        return out_[i];
    }
    Derived& get(const std::string& key) {
        auto it = pos_.find(key);
        if (it == pos_.end()) throw MissingKey(key);
        return out_[it->second];
    }
    void finish() { out_.resize(used_); }

private:
    std::vector<Derived>& out_;
    std::size_t rows_;
    std::size_t used_ = 0;
    std::unordered_map<std::string, std::size_t> pos_;
};

void copy_from(Builder& b, const std::string& key, const std::string& from) {
    // the source's buffer may move when `put` grows the result, so take a copy of it first
    Derived& src = b.get(from);
    std::vector<double> values = src.values;
    std::string source = src.source;
    b.put(key, source).values = std::move(values);
}

void forward_fill(const std::vector<double>& in, std::vector<double>& out) {
    double last = kNaN;
    for (std::size_t r = 0; r < in.size(); ++r) {
        if (!std::isnan(in[r])) last = in[r];
        out[r] = last;
    }
}

void running_sum(const std::vector<double>& in, std::vector<double>& out) {
    double acc = 0.0;
    for (std::size_t r = 0; r < in.size(); ++r) {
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
    for (const auto& k : keys) {
        const std::size_t dot = k.rfind('.');
        const std::string tail = dot == std::string::npos ? k : k.substr(dot + 1);
        if (tail != price_key) continue;
        const std::vector<std::string> parts = split(k.substr(0, k.find('.')), '_');
        if (parts.size() > 3) throw DataFailure("ValueError", "too many values to unpack (expected 3)");
        if (parts.size() < 3) {
            throw DataFailure("ValueError",
                              "not enough values to unpack (expected 3, got " + std::to_string(parts.size()) + ")");
        }
        return {parts[0], parts[1], parts[2]};
    }
    throw DataFailure("ValueError", "no input series named after the price source '" + price_key + "'");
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

void derive_series(const FeedName& feed, const DeriveNames& names, bool is_trade, double multiplier,
                   std::span<const std::int64_t> ts, const InputLookup& input, std::vector<Derived>& out) {
    const std::string em = feed.exchange + "_" + feed.market;
    const std::string prefix = em + "_" + feed.symbol + ".";
    const std::string suffix = "_" + names.interval_text + "s";
    const std::size_t rows = ts.size();
    Builder b(out, rows);

    for (const auto& r : names.raw) {
        const std::string in_key = prefix + r;
        const double* src = input(in_key);
        if (!src) throw MissingKey(in_key);
        b.put(em + "." + r, in_key).values.assign(src, src + rows);
    }
    for (const auto& m : names.multiplied) {
        for (double& v : b.get(em + "." + m + suffix).values) v = v * multiplier;
    }
    for (const auto& q : names.divided) {
        for (double& v : b.get(em + "." + q + suffix).values) v = v / multiplier;
    }
    for (const auto& i : names.interval) copy_from(b, em + ".c" + i + suffix, em + "." + i + suffix);

    const std::string price_key = em + "." + names.price_source + suffix;
    const std::string funding_key = em + "." + names.funding_time_source + suffix;
    auto filled = [&](const std::string& key, const std::string& from) {
        Derived& src = b.get(from);
        std::vector<double> values(rows);
        forward_fill(src.values, values);
        std::string source = src.source;
        b.put(key, source).values = std::move(values);
    };
    auto hours = [&](const std::string& key, bool fill) {
        Derived& src = b.get(funding_key);
        std::vector<double> values(rows);
        funding_time(src.values.data(), ts, fill, values.data());
        std::string source = src.source;
        b.put(key, source).values = std::move(values);
    };
    for (const auto& n : names.non_interval) {
        if (n == "price") {
            filled(em + ".price", price_key);
        } else if (n == "funding_time") {
            hours(em + ".funding_time", true);
        } else {
            filled(em + "." + n, em + "." + n + suffix);
        }
    }
    if (is_trade) {
        for (const auto& n : names.basic) {
            if (n == "price") {
                copy_from(b, "price", price_key);
            } else if (n == "move") {
                Derived& src = b.get(em + "." + names.move_source + suffix);
                std::vector<double> values(rows);
                running_sum(src.values, values);
                std::string source = src.source;
                b.put("move", source).values = std::move(values);
            } else if (n == "funding_time") {
                hours("funding_time", false);
            } else {
                copy_from(b, n, em + "." + n + suffix);
            }
        }
    }
    b.finish();
}

}  // namespace rq::core::data
