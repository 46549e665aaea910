// Day files: path, decompression at the boundary, then parsing, grid placement and the
// join over days in C++; and the small pool that reads feeds ahead of their derivation.
#include "bind/data/data.h"
#include "core/data/csv.h"
#include "core/data/failure.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace rq::bind::data {

namespace {

// A symbol that could take a day-file path out of the data folder.
bool leaves_data_dir(const std::string& symbol) {
    return symbol.find('/') != std::string::npos || symbol.find('\\') != std::string::npos ||
           symbol.find("..") != std::string::npos;
}

std::string day_path(const FeedFiles& f, const std::string& source, const std::string& date, const std::string& symbol) {
    if (leaves_data_dir(symbol)) {
        throw core::DataFailure("ValueError", "symbol '" + symbol + "' would lead outside the data folder");
    }
    return f.data_dir + "/" + source + "/" + f.exchange_lower + "/" + f.market_lower + "_vorn/" + f.interval_text +
           "s/" + date + "/" + f.exchange + "_" + f.market + "_" + symbol + "_" + date + ".csv.zst";
}

// The decompressed text of a ".csv.zst" file; a failure comes back as its kind and text.
std::string load_text(const std::string& path) {
    py::gil_scoped_acquire gil;
    try {
        py::object data = with_open_file(py::str(path), "rb", [](py::handle f) { return f.attr("read")(); });
        py::object zstd = py::module_::import("zstandard");
        py::object reader = zstd.attr("ZstdDecompressor")();
        py::object text;
        try {  // one frame with its size recorded: the fast path
            text = reader.attr("decompress")(data, py::arg("allow_extra_data") = false);
        } catch (py::error_already_set& e) {
            if (!e.matches(zstd.attr("ZstdError"))) throw;
            // several frames, or frames without a recorded size, are read as a stream
            py::object io = py::module_::import("io");
            text = reader.attr("stream_reader")(io.attr("BytesIO")(data), py::arg("read_across_frames") = true)
                       .attr("read")();
        }
        return py::bytes(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        throw core::DataFailure(py::str(e.type().attr("__name__")), py::str(e.value()));
    }
}

// Runs one source's step; an ordinary failure comes back as "<kind>: <text>".
template <class F>
std::optional<std::string> guarded_read(F&& step) {
    try {
        step();
        return std::nullopt;
    } catch (const core::DataFailure& e) {
        return e.kind + ": " + e.what();
    } catch (const core::MissingKey& e) {
        return "KeyError: '" + e.key + "'";
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return std::string("RuntimeError: ") + e.what();
    }
}

std::string alternative_warning(const std::vector<std::string>& skipped, const FeedFiles& f, const std::string& date,
                                const std::string& source) {
    std::string list = "[";
    for (std::size_t i = 0; i < skipped.size(); ++i) list += (i ? ", '" : "'") + skipped[i] + "'";
    list += "]";
    return "AlternativeDataWarning: Sources " + list + " are not available for (" + f.exchange + ", " + f.market +
           ", " + date + "), using " + source + " instead";
}

}  // namespace

FeedFiles feed_files(py::handle data_dir, py::handle sources, bool is_sources_combined, py::handle exchange,
                     py::handle market) {
    py::object c = constants();
    FeedFiles f;
    f.data_dir = py::str(data_dir);
    f.exchange = py::str(exchange);
    f.market = py::str(market);
    f.exchange_lower = py::str(exchange.attr("lower")());
    f.market_lower = py::str(market.attr("lower")());
    f.interval_text = py::str(c.attr("DUMP_TIME_INTERVAL"));
    f.index_name = py::str(c.attr("INDEX_NAME"));
    for (py::handle s : sources) f.sources.push_back(py::str(s));
    for (py::handle r : c.attr("get_raw_features")(market)) f.raw_names.push_back(py::str(r));
    f.combined = is_sources_combined;
    return f;
}

std::vector<DayPlan> day_plans(py::handle dates) {
    std::vector<DayPlan> days;
    for (py::handle d : dates) days.push_back({py::reinterpret_borrow<py::object>(d), py::str(d), grid_of(d)});
    return days;
}

FeedRead read_feed(const FeedFiles& f, const std::string& symbol, const std::vector<DayPlan>& days) {
    FeedRead out;
    std::vector<core::DayTable> tables;
    tables.reserve(days.size());
    for (std::size_t d = 0; d < days.size(); ++d) {
        const DayPlan& day = days[d];
        std::vector<std::string> issues, skipped;
        std::optional<core::DayTable> table;
        for (std::size_t i = 0; i < f.sources.size(); ++i) {
            std::optional<std::string> failure = guarded_read([&] {
                const std::string text = load_text(day_path(f, f.sources[i], day.text, symbol));
                core::DayTable read = core::place_on_grid(core::parse_day_csv(text, f.index_name), day.grid);
                if (f.combined && table) {
                    core::fill_absent_from(*table, read);
                } else {
                    table = std::move(read);
                }
            });
            if (failure) {
                issues.push_back(std::move(*failure));
                skipped.push_back(f.sources[i]);
                continue;
            }
            if (!f.combined) {
                if (i > 0) issues = {alternative_warning(skipped, f, day.text, f.sources[i])};
                break;
            }
        }
        for (auto& m : issues) out.issues.emplace_back(d, std::move(m));
        if (!table) {
            std::vector<std::string> names;
            const std::string prefix = f.exchange + "_" + f.market + "_" + symbol + ".";
            for (const auto& r : f.raw_names) names.push_back(prefix + r);
            table = core::empty_day(day.grid, std::move(names));
        }
        tables.push_back(std::move(*table));
    }
    out.raw = core::join_days(std::move(tables));
    return out;
}

void record_issues(py::handle data_issues, py::handle symbol, const std::vector<DayPlan>& days, const FeedRead& read) {
    for (const auto& [d, message] : read.issues) {
        py::object day = builtin("int")(days[d].date);
        append_issue(data_issues, symbol, py::make_tuple(0, 2, day), message);
    }
}

// ---- pool ------------------------------------------------------------------------

struct ReadPool::Impl {
    std::size_t n;
    Job job;
    std::size_t window = 0;
    std::mutex m;
    std::condition_variable cv;
    std::size_t next = 0, taken = 0;
    bool cancel = false;
    std::vector<std::optional<FeedRead>> results;
    std::vector<std::exception_ptr> errors;
    std::vector<std::uint8_t> done;
    std::vector<std::thread> threads;

    Impl(std::size_t n_, Job job_) : n(n_), job(std::move(job_)) {
        results.resize(n);
        errors.resize(n);
        done.assign(n, 0);
        const std::size_t hw = std::max<std::size_t>(1, std::thread::hardware_concurrency());
        const std::size_t workers = std::min<std::size_t>({hw, 8, n});
        window = 2 * workers + 2;  // bounds the raw series held ahead of the consumer
        for (std::size_t i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });
    }

    void work() {
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return cancel || next >= n || next < taken + window; });
                if (cancel || next >= n) return;
                i = next++;
            }
            std::optional<FeedRead> r;
            std::exception_ptr e;
            try {
                r = job(i);
            } catch (...) {
                e = std::current_exception();
            }
            {
                std::lock_guard lock(m);
                results[i] = std::move(r);
                errors[i] = e;
                done[i] = 1;
            }
            cv.notify_all();
        }
    }

    void stop() {
        {
            std::lock_guard lock(m);
            cancel = true;
        }
        cv.notify_all();
        for (auto& t : threads) t.join();
        threads.clear();
    }
};

ReadPool::ReadPool(std::size_t n, Job job) : impl_(std::make_unique<Impl>(n, std::move(job))) {}

ReadPool::~ReadPool() {
    // workers may be waiting for the interpreter lock: never join while holding it
    if (PyGILState_Check()) {
        py::gil_scoped_release unlocked;
        impl_->stop();
    } else {
        impl_->stop();
    }
}

FeedRead ReadPool::take(std::size_t i) {
    std::unique_lock lock(impl_->m);
    impl_->cv.wait(lock, [&] { return impl_->done[i] != 0; });
    impl_->taken = std::max(impl_->taken, i + 1);
    impl_->cv.notify_all();
    if (impl_->errors[i]) std::rethrow_exception(impl_->errors[i]);
    FeedRead r = std::move(*impl_->results[i]);
    impl_->results[i].reset();
    return r;
}

}  // namespace rq::bind::data
