#include "core/data/derive.h"

#include "core/common/fill.h"
#include "core/common/numeric.h"
#include "core/common/text.h"
#include "core/common/time.h"
#include "core/data/failure.h"

#include <algorithm>
#include <cmath>
#include <memory>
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

// One step of a derivation: the key it writes and what it reads (the input key, the key
// itself when rescaled in place, or the entry it is derived from).
struct Step {
    enum class Kind { Input, Rescale, Derive } kind;
    std::string key, from;
};

// Whether each step runs: every one, or those of a selection; listed when planning.
class Steps {
public:
    Steps(const DeriveSelection* selection, std::vector<Step>* listed) : selection_(selection), listed_(listed) {}

    bool run(Step::Kind kind, const std::string& key, const std::string& from) {
        if (listed_) listed_->push_back({kind, key, from});
        return !selection_ || selection_->runs[next_++];
    }

private:
    const DeriveSelection* selection_;
    std::vector<Step>* listed_;
    std::size_t next_ = 0;
};

// The result under construction: keys keep the place of their first assignment. With a
// selection, a key it keeps gets the sink's buffer, one it needs only as a source a buffer
// of its own, and any other none.
class Builder {
public:
    Builder(const DeriveSink& sink, const DeriveSelection* selection, std::size_t rows)
        : sink_(sink), selection_(selection), rows_(rows) {}

    // The buffer of a new or replaced entry.
    double* put(const std::string& key, const std::string& source) {
        auto it = pos_.find(key);
        if (it != pos_.end()) {
            keys_[it->second].source = source;
            return ptr_[it->second];
        }
        pos_.emplace(key, keys_.size());
        keys_.push_back({key, source});
        ptr_.push_back(buffer_of(key));
        return ptr_.back();
    }
    std::pair<double*, std::string> get(const std::string& key) const {
        auto it = pos_.find(key);
        if (it == pos_.end()) throw MissingKey(key);
        return {ptr_[it->second], keys_[it->second].source};
    }
    std::vector<DerivedKey> take() { return std::move(keys_); }

private:
    double* buffer_of(const std::string& key) {
        if (!selection_ || selection_->kept.contains(key)) return sink_(key);
        if (!selection_->scratch.contains(key)) return nullptr;
        return scratch_.emplace_back(std::make_unique_for_overwrite<double[]>(rows_)).get();
    }

    const DeriveSink& sink_;
    const DeriveSelection* selection_;
    std::size_t rows_;
    std::vector<DerivedKey> keys_;
    std::vector<double*> ptr_;
    std::unordered_map<std::string, std::size_t> pos_;
    std::vector<std::unique_ptr<double[]>> scratch_;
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
    Derivation(const FeedName& feed, const DeriveNames& names, std::span<const std::int64_t> ts, const DeriveSink& sink,
               const DeriveSelection* selection, std::vector<Step>* listed = nullptr)
        : names_(names), ts_(ts), b_(sink, selection, ts.size()), steps_(selection, listed),
          em_(feed.exchange + "_" + feed.market), input_prefix_(em_ + "_" + feed.symbol + "."),
          suffix_("_" + names.interval_text + "s") {}

private:
    std::size_t rows() const { return ts_.size(); }
    std::string raw_key(const std::string& bare) const { return em_ + "." + bare + suffix_; }

    // A derived series: its source entry, then its own buffer, filled where the step runs.
    template <class Fill>
    void derive(const std::string& key, const std::string& from, Fill&& fill) {
        auto [src, source] = b_.get(from);
        double* dst = b_.put(key, source);
        if (steps_.run(Step::Kind::Derive, key, from)) fill(src, dst);
    }
    // A raw entry multiplied in place by `factor`, or divided by it.
    void scale(const std::string& bare, double factor, bool divide) {
        const std::string key = raw_key(bare);
        double* v = b_.get(key).first;
        if (!steps_.run(Step::Kind::Rescale, key, key)) return;
        if (divide) {
            for (std::size_t r = 0; r < rows(); ++r) v[r] = v[r] / factor;
        } else {
            for (std::size_t r = 0; r < rows(); ++r) v[r] = v[r] * factor;
        }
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
            const std::optional<ColumnRuns> src = input(in_key);
            if (!src) throw MissingKey(in_key);
            const std::string key = em_ + "." + r;
            double* dst = b_.put(key, in_key);
            if (steps_.run(Step::Kind::Input, key, in_key)) copy_runs(*src, rows(), dst);
        }
    }

    // Prices into the trade symbol's units (times the multiplier), quantities divided.
    void rescale(double multiplier) {
        for (const auto& m : names_.multiplied) scale(m, multiplier, false);
        for (const auto& q : names_.divided) scale(q, multiplier, true);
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
    Steps steps_;
    std::string em_, input_prefix_, suffix_;
};

// Every step of a derivation in order, its keys in result order: a run over no rows.
std::vector<DerivedKey> run_steps(Derivation& d, const InputLookup& input, double multiplier, bool is_trade) {
    d.copy_raw_entries(input);
    d.rescale(multiplier);
    d.add_running_copies();
    d.add_filled_series();
    if (is_trade) d.add_basic_series();
    return d.take();
}

}  // namespace

DeriveSelection select_derivation(const FeedName& feed, const DeriveNames& names, bool is_trade,
                                  const std::function<bool(const std::string&)>& wanted) {
    double scratch = 0.0;
    std::vector<Step> steps;
    const DeriveSink sink = [&](const std::string&) { return &scratch; };
    Derivation listing(feed, names, {}, sink, nullptr, &steps);
    const std::vector<DerivedKey> keys =
        run_steps(listing, [](const std::string&) { return std::optional(ColumnRuns{}); }, 1.0, is_trade);
    DeriveSelection out;
    for (const auto& k : keys) {
        if (wanted(k.key)) out.kept.insert(k.key);
    }
    // Backwards from the result: a step runs when what it writes is read later (or kept).
    std::unordered_set<std::string> live = out.kept;
    out.runs.assign(steps.size(), false);
    const std::string em = feed.exchange + "_" + feed.market + ".";
    for (std::size_t i = steps.size(); i-- > 0;) {
        const Step& s = steps[i];
        if (!live.contains(s.key)) continue;
        out.runs[i] = true;
        if (!out.kept.contains(s.key)) out.scratch.insert(s.key);
        if (s.kind == Step::Kind::Input) out.inputs.insert(s.key.substr(em.size()));
        if (s.kind == Step::Kind::Rescale) continue;  // reads the entry it writes
        live.erase(s.key);
        if (s.kind == Step::Kind::Derive) live.insert(s.from);
    }
    return out;
}

std::vector<DerivedKey> derive_series(const FeedName& feed, const DeriveNames& names, bool is_trade, double multiplier,
                                      std::span<const std::int64_t> ts, const InputLookup& input,
                                      const DeriveSink& sink, const DeriveSelection* selection) {
    Derivation d(feed, names, ts, sink, selection);
    return run_steps(d, input, multiplier, is_trade);
}

}  // namespace rq::core::data
