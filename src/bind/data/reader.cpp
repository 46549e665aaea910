// Day files: path, bytes, decompression, parsing, grid placement and the join over days, the
// interpreter taken only to name a file that cannot be opened.
#include "core/files/held_folder.h"
#include "bind/constants.h"
#include "bind/data/data.h"
#include "core/data/bad_prices.h"
#include "core/data/csv.h"
#include "core/data/day_cache.h"
#include "core/data/failure.h"
#include "core/data/zstd_text.h"

#include <fcntl.h>
#include <pybind11/stl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace rq::bind::data {

namespace core = rq::core::data;

namespace {

// A symbol that could take a day-file path out of the data folder.
bool leaves_data_dir(const std::string& symbol) {
    return symbol.find('/') != std::string::npos || symbol.find('\\') != std::string::npos ||
           symbol.find("..") != std::string::npos;
}

// The day file of `symbol` on `date` in `source`, relative to data_dir.
std::string day_file(const FeedFiles& f, const std::string& source, const std::string& date,
                     const std::string& symbol) {
    return source + "/" + f.exchange_lower + "/" + f.market_lower + "_vorn/" + f.interval_text + "s/" + date + "/" +
           f.exchange + "_" + f.market + "_" + symbol + "_" + date + ".csv.zst";
}

std::string day_path(const FeedFiles& f, const std::string& source, const std::string& date,
                     const std::string& symbol) {
    if (leaves_data_dir(symbol)) {
        throw core::DataFailure("ValueError", "symbol '" + symbol + "' would lead outside the data folder");
    }
    return f.data_dir + "/" + day_file(f, source, date, symbol);
}

// A failed read's record, naming the file and its day where its text does not name the file
// already (a file that does not decode or parse), so that the record tells which of the days
// read is bad.
std::string named_failure(std::string failure, const FeedFiles& f, const std::string& source, const DayPlan& day,
                          const std::string& symbol) {
    if (leaves_data_dir(symbol)) return failure;  // no file was looked for
    const std::string file = day_file(f, source, day.text, symbol);
    if (failure.find(f.data_dir + "/" + file) != std::string::npos) return failure;
    return failure + ", in the day file '" + file + "' of the day " + day.text;
}

// A Python failure as its kind and text, so that nothing Python-owned leaves the
// interpreter lock. Call with the lock held.
core::DataFailure host_failure(const py::error_already_set& e) {
    return core::DataFailure(py::str(e.type().attr("__name__")), py::str(e.value()));
}

// What a file that is not a regular one is, for the record.
std::string file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The record of a day file that is not a regular one.
core::DataFailure not_a_regular_file(const std::string& path, mode_t mode) {
    return core::DataFailure("ValueError",
                             "the day file '" + path + "' is " + file_kind(mode) + ", not a regular file");
}

// Closes a descriptor whatever happens.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() { ::close(fd); }
};

// The regular file at `path` (through symlinks) opened for reading. It is opened without
// blocking, so a FIFO is refused rather than waited on; a failed open raises the host's own
// error for it (FileNotFoundError, PermissionError, ...), unless what lies there is no regular
// file (a socket cannot be opened at all).
int open_day_file(const std::string& path) {
    // Its folder reached as a write reaches it: never through another user's link where others
    // may write.
    rq::core::files::Landing at;
    int fd = -1;
    try {
        at = rq::core::files::land(path, true, rq::core::files::Use::Read);
        fd = ::openat(at.folder.get(), at.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    } catch (const std::filesystem::filesystem_error& e) {
        with_lock([&] {
            try {
                raise_file_error(e);
            } catch (py::error_already_set& failure) {
                throw host_failure(failure);
            }
        });
    }
    if (fd < 0) {
        const int err = errno;
        struct stat st{};
        if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            throw not_a_regular_file(path, st.st_mode);
        }
        with_lock([&] {
            errno = err;
            PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
            throw host_failure(py::error_already_set());
        });
    }
    return fd;
}

std::string too_large_text() {
    return "the day file is larger than " + std::to_string(core::kMaxDayFileBytes) + " bytes";
}

// The open day file's state: a regular file of at most kMaxDayFileBytes.
struct stat day_file_state(int fd, const std::string& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw core::DataFailure("OSError", "cannot stat the day file '" + path + "'");
    if (!S_ISREG(st.st_mode)) throw not_a_regular_file(path, st.st_mode);
    if (static_cast<std::uint64_t>(st.st_size) > core::kMaxDayFileBytes)
        throw core::DataFailure("ValueError", too_large_text());
    return st;
}

// A reader thread's buffers, kept from file to file so that each file faults no fresh pages;
// one grown past kKeptBufferBytes by an outsized file is let go after it.
struct ReadBuffers {
    std::string bytes, text;
};
constexpr std::size_t kKeptBufferBytes = std::size_t{64} << 20;

ReadBuffers& thread_buffers() {
    thread_local ReadBuffers buffers;
    return buffers;
}

void trim(std::string& buffer) {
    if (buffer.size() > kKeptBufferBytes) std::string().swap(buffer);
}

// The bytes of the open day file, at most kMaxDayFileBytes, in `data` (kept for the next file).
std::string_view read_day_bytes(int fd, const struct stat& st, const std::string& path, std::string& data) {
    // one byte more than the limit tells a file that grew past it while being read
    if (data.size() < static_cast<std::size_t>(st.st_size) + 1) data.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t size = 0;
    for (;;) {
        if (size == data.size()) {
            if (size > core::kMaxDayFileBytes) throw core::DataFailure("ValueError", too_large_text());
            data.resize(std::min(2 * size, core::kMaxDayFileBytes + 1));
        }
        const ssize_t n = ::read(fd, data.data() + size, data.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw core::DataFailure("OSError", "cannot read the day file '" + path + "'");
        if (n == 0) break;
        size += static_cast<std::size_t>(n);
    }
    return {data.data(), size};
}

// Parsed day files kept for the dates that read them again: a date shares all its days but the
// first with the next, and while it reads, the days it takes out are still kept beside the new
// ones it keeps. Room for three days of a run's symbols and feeds at 100 symbols as their doubles
// (kept compact, they take about two fifths of that): a smaller budget lets the days the date is
// still to take go first, and those are parsed again.
constexpr std::size_t kDayCacheBytes = std::size_t{1024} << 20;

core::DayCache& day_cache() {
    static core::DayCache cache(kDayCacheBytes);
    return cache;
}

// What a file's read depends on besides its bytes: its path and how it is read.
std::string read_key(const FeedFiles& f, const std::string& path, const std::string& symbol, const DayPlan& day) {
    std::string key = path + '\n' + f.index_name + '\n' + f.price_column + '\n' + f.series_prefix(symbol) + '\n' +
                      (f.require_raw_columns ? "required" : "optional");
    key += "\nraw " + std::to_string(f.raw_names.size());
    for (const auto& r : f.raw_names) key += '\n' + r;
    const std::vector<std::string> let_go = f.let_go();
    key += "\nlet go " + std::to_string(let_go.size());
    for (const auto& r : let_go) key += '\n' + r;
    return key + '\n' + std::to_string(day.grid.first_ts) + ',' + std::to_string(day.grid.step) + ',' +
           std::to_string(day.grid.rows);
}

std::string alternative_warning(const std::vector<std::string>& skipped, const FeedFiles& f, const std::string& date,
                                const std::string& source) {
    std::string list = "[";
    for (std::size_t i = 0; i < skipped.size(); ++i) list += (i ? ", '" : "'") + skipped[i] + "'";
    list += "]";
    return "AlternativeDataWarning: Sources " + list + " are not available for (" + f.exchange + ", " + f.market +
           ", " + date + "), using " + source + " instead";
}

bool is_raw_column(const FeedFiles& f, const std::string& symbol, const std::string& column) {
    const std::string prefix = f.series_prefix(symbol);
    return column.starts_with(prefix) &&
           std::ranges::find(f.raw_names, std::string_view(column).substr(prefix.size())) != f.raw_names.end();
}

// One source's day file parsed, judged on its own header: it must not name another feed. Rows
// the grid cannot hold are named in its notes; where the feed's raw columns are required, a
// column the file lacks is kept absent and named there too, so one missing series does not
// cost the day's others.
core::ReadDay parse_source_day(const FeedFiles& f, const std::string& path, const std::string& source,
                               const std::string& symbol, const DayPlan& day, std::string_view bytes,
                               std::string& text_buffer) {
    const std::string_view text = core::zstd_text(bytes, text_buffer);
    core::DroppedRows dropped;
    std::vector<core::UnreadableCell> unreadable;
    core::ReadDay read{core::read_day_csv(text, f.index_name, day.grid, dropped, unreadable), {}};
    core::check_feed_names(read.table.names, f.price_column, {f.exchange, f.market, symbol});
    // A cell that is no number costs the file only in a column that is read: with the raw
    // columns required, the others are never looked at.
    for (const auto& cell : unreadable) {
        if (f.require_raw_columns && !is_raw_column(f, symbol, cell.column)) continue;
        throw core::DataFailure("ValueError", core::unreadable_cell_text(cell, path));
    }
    for (const auto& d : dropped.descriptions(day.grid))
        read.notes.push_back("DroppedRowsWarning: source '" + source + "': " + d);
    if (f.require_raw_columns) {
        for (const auto& name : core::complete_columns(read.table, f.series_prefix(symbol), f.raw_names)) {
            read.notes.push_back("KeyError: '" + name + "'");
        }
    }
    std::unordered_set<std::string> let_go;
    for (const auto& r : f.let_go()) let_go.insert(f.series_prefix(symbol) + r);
    if (!let_go.empty()) core::drop_columns(read.table, let_go);
    return read;
}

// One source's day, parsed once per process for the same bytes: the file is opened (and
// refused) and read each time, and decoded and parsed only when no read of these bytes is kept.
// A read is kept for later dates only where one reads it again (`kept`: the day is not the first
// of the days read, since dates come in order); a first day found kept is taken out.
std::shared_ptr<const core::ReadDay> read_source_day(const FeedFiles& f, const std::string& source,
                                                     const std::string& symbol, const DayPlan& day, bool kept) {
    const std::string path = day_path(f, source, day.text, symbol);
    const FileDescriptor file{open_day_file(path)};
    ReadBuffers& buffers = thread_buffers();
    struct Trim {
        ReadBuffers& b;
        ~Trim() {
            trim(b.bytes);
            trim(b.text);
        }
    } const trimmed{buffers};
    const std::string_view bytes = read_day_bytes(file.fd, day_file_state(file.fd, path), path, buffers.bytes);
    const core::FileBytes seen = core::file_bytes(bytes);
    const std::string key = read_key(f, path, symbol, day);
    if (auto read = day_cache().find(key, seen, !kept)) return read;
    auto read =
        std::make_shared<const core::ReadDay>(parse_source_day(f, path, source, symbol, day, bytes, buffers.text));
    if (kept) day_cache().keep(key, seen, *read);
    return read;
}

// The day from its sources (first readable one, or all merged), or the empty day; the
// failures met are appended to `issues`, then what the sources used lack or drop.
std::shared_ptr<const core::DayTable> read_day(const FeedFiles& f, const std::string& symbol, const DayPlan& day,
                                               bool kept, std::vector<std::string>& issues) {
    std::vector<std::string> skipped;
    std::vector<std::string> notes;  // of the sources used
    std::shared_ptr<const core::DayTable> table;
    for (std::size_t i = 0; i < f.sources.size(); ++i) {
        std::optional<std::string> failure = guarded([&] {
            const std::shared_ptr<const core::ReadDay> read = read_source_day(f, f.sources[i], symbol, day, kept);
            notes.insert(notes.end(), read->notes.begin(), read->notes.end());
            if (f.combined && table) {
                // a kept read is shared: the merge fills a copy
                auto filled = std::make_shared<core::DayTable>(*table);
                core::fill_absent_from(*filled, read->table);
                table = std::move(filled);
            } else {
                table = std::shared_ptr<const core::DayTable>(read, &read->table);
            }
        });
        if (failure) {
            issues.push_back(named_failure(std::move(*failure), f, f.sources[i], day, symbol));
            skipped.push_back(f.sources[i]);
            continue;
        }
        if (!f.combined) {
            if (i > 0) issues = {alternative_warning(skipped, f, day.text, f.sources[i])};
            break;
        }
    }
    issues.insert(issues.end(), notes.begin(), notes.end());
    if (table) return table;
    const std::vector<std::string> let_go = f.let_go();
    std::vector<std::string> names;
    for (const auto& r : f.raw_names) {
        if (std::ranges::find(let_go, r) == let_go.end()) names.push_back(f.series_prefix(symbol) + r);
    }
    return std::make_shared<const core::DayTable>(core::empty_day(day.grid, std::move(names)));
}

}  // namespace

std::vector<std::string> FeedFiles::let_go() const {
    std::vector<std::string> out;
    if (!kept_raw) return out;
    for (const auto& r : raw_names) {
        if (r != price_column && !kept_raw->contains(r)) out.push_back(r);
    }
    return out;
}

FeedFiles feed_files(py::handle data_dir, py::handle sources, bool is_sources_combined, py::handle exchange,
                     py::handle market) {
    py::object c = constants();
    FeedFiles f;
    f.data_dir = fs_bytes(folder_text(data_dir, "data_dir"));
    f.exchange = py::str(exchange);
    f.market = py::str(market);
    f.exchange_lower = py::str(exchange.attr("lower")());
    f.market_lower = py::str(market.attr("lower")());
    f.interval_text = day_file_interval_text();
    f.index_name = py::str(time_index_name());
    f.price_column = price_column();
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
    if (!days.empty()) {
        // iterators, not copies: a DayPlan holds a host object, and this runs without the lock
        const auto [first, last] =
            std::ranges::minmax_element(days, {}, [](const DayPlan& d) { return d.grid.first_ts; });
        day_cache().forget_outside(first->grid.first_ts, last->grid.first_ts);
    }
    for (std::size_t d = 0; d < days.size(); ++d) {
        std::vector<std::string> issues;
        out.days.push_back(read_day(f, symbol, days[d], d > 0, issues));
        // kept as they are, but named: the sampler measures no move on them
        if (auto bad = core::bad_prices(*out.days.back(), f.series_prefix(symbol) + f.price_column)) {
            issues.push_back("InvalidPriceWarning: " + *bad);
        }
        for (auto& m : issues) out.issues.emplace_back(d, std::move(m));
    }
    out.names = core::joined_names(out.tables());
    return out;
}

std::vector<const core::DayTable*> FeedRead::tables() const {
    std::vector<const core::DayTable*> out;
    for (const auto& d : days) out.push_back(d.get());
    return out;
}

void forget_day_reads() { day_cache().clear(); }

std::size_t kept_day_bytes() { return day_cache().bytes(); }

void record_issues(py::handle data_issues, py::handle symbol, const std::vector<DayPlan>& days,
                   const ReadIssues& issues) {
    for (const auto& [d, message] : issues) {
        py::object day = builtin("int")(days[d].date);
        append_issue(data_issues, symbol, py::make_tuple(0, 2, day), message);
    }
}

}  // namespace rq::bind::data
