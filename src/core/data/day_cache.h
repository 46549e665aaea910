// A process's parsed day files, kept for the next dates that read the same bytes again: a
// date's look-back and look-ahead days are its neighbours' own days.
#pragma once

#include "core/data/decimal_column.h"
#include "core/data/grid.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rq::core::data {

// What tells a file's bytes the ones kept: their size and hash. Times tell no change made
// within the file system's clock tick; the bytes, read again from the page cache, do.
struct FileBytes {
    std::size_t size = 0, hash = 0;
    bool operator==(const FileBytes&) const = default;
};
FileBytes file_bytes(std::string_view bytes);

// One file's read: its table on the day's grid and the notes the read made of it.
struct ReadDay {
    DayTable table;
    std::vector<std::string> notes;
};

// Bounded by bytes: a day is kept in its compact form (DecimalColumn), half the room of its
// doubles, and each find gives its read anew. Past the budget, the days earliest in time go first (the dates of a run
// come in order, so an earlier day is the one no later date reads), among them the oldest kept.
// Safe to use from several threads.
class DayCache {
public:
    explicit DayCache(std::size_t budget_bytes) : budget_(budget_bytes) {}
    // What was kept under `key` for these very bytes, or null; with `take`, no longer kept.
    // Each call gives a read of its own.
    std::shared_ptr<const ReadDay> find(const std::string& key, const FileBytes& file, bool take);
    void keep(const std::string& key, const FileBytes& file, const ReadDay& day);
    // Lets go of the days outside [`first_ts`, `last_ts`] (the first times of a date's first and
    // last grids): a run's dates come in order, so no later date of this process reads an
    // earlier day, and a later one was kept for dates that came out of order, so that what is
    // kept never outgrows the days of one date.
    void forget_outside(std::int64_t first_ts, std::int64_t last_ts);
    void clear();
    // The bytes of the days kept.
    std::size_t bytes();

private:
    // A read as kept: its table's columns compact, the rest as they were.
    struct KeptDay {
        DayGrid grid;
        std::vector<std::string> names;
        std::vector<DecimalColumn> columns;
        std::vector<std::uint8_t> present;
        std::vector<std::string> notes;
    };
    struct Entry {
        FileBytes file;
        std::int64_t day = 0;  // the grid's first time
        std::uint64_t order = 0;
        std::size_t bytes = 0;
        std::shared_ptr<const KeptDay> kept;
    };
    static std::shared_ptr<const KeptDay> kept_of(const ReadDay& day);
    static std::shared_ptr<const ReadDay> read_of(const KeptDay& day);
    static std::size_t bytes_of(const KeptDay& day);
    void evict_past_budget();

    const std::size_t budget_;
    std::mutex m_;
    std::unordered_map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
    std::uint64_t next_order_ = 0;
};

}  // namespace rq::core::data
