/*
 * Holds parsed days in memory under a string key and gives one back only when the size and hash of
 * the file's bytes still match. A day is compacted and measured before the lock is taken, and
 * expanded again after it is released, so the mutex covers little more than map work. The map and
 * its byte total change together under that mutex, which keeps the total equal to the sum of the
 * entries' own counts; eviction relies on this.
 */
#include "core/data/day_cache.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace rq::core::data {

std::shared_ptr<const DayCache::KeptDay> DayCache::kept_of(const ReadDay& day) {
    auto kept = std::make_shared<KeptDay>();
    kept->grid = day.table.grid;
    kept->names = day.table.names;
    kept->columns.reserve(day.table.columns.size());
    for (const auto& c : day.table.columns) kept->columns.emplace_back(c);
    kept->present = day.table.present;
    kept->notes = day.notes;
    return kept;
}

std::shared_ptr<const ReadDay> DayCache::read_of(const KeptDay& day) {
    auto read = std::make_shared<ReadDay>();
    read->table.grid = day.grid;
    read->table.names = day.names;
    read->table.columns.reserve(day.columns.size());
    for (const auto& c : day.columns) read->table.columns.push_back(c.values());
    read->table.present = day.present;
    read->notes = day.notes;
    return read;
}

// Counts sizes, not capacities, and leaves out the map's key and node, so the budget bounds this
// figure rather than the process's memory.
std::size_t DayCache::bytes_of(const KeptDay& day) {
    std::size_t bytes = sizeof(KeptDay) + day.present.size();
    for (const auto& c : day.columns) bytes += c.bytes();
    for (const auto& n : day.names) bytes += n.size() + sizeof(n);
    for (const auto& n : day.notes) bytes += n.size() + sizeof(n);
    return bytes;
}

namespace {

// The bytes' hash, four lanes of 8-byte words mixed side by side: one chain of multiplies, each
// waiting on the one before, hashes a day file at a fraction of the speed memory hands it over.
constexpr std::uint64_t kMix1 = 0x9E3779B185EBCA87ULL, kMix2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kMix3 = 0x165667B19E3779F9ULL, kMix4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kMix5 = 0x27D4EB2F165667C5ULL;
constexpr std::size_t kLanes = 4, kWord = sizeof(std::uint64_t);

// Copied rather than read through a cast pointer, since `p` may have any alignment; 8 bytes must
// be readable there.
std::uint64_t word_at(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, kWord);
    return w;
}

std::uint64_t mix_in(std::uint64_t lane, std::uint64_t word) { return std::rotl(lane + word * kMix2, 31) * kMix1; }

std::uint64_t fold_lane(std::uint64_t h, std::uint64_t lane) { return (h ^ mix_in(0, lane)) * kMix1 + kMix4; }

std::uint64_t bytes_hash(std::string_view bytes) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    std::uint64_t h = kMix5 + bytes.size();
    if (bytes.size() >= kLanes * kWord) {
        std::uint64_t lane[kLanes] = {kMix1 + kMix2, kMix2, 0, 0 - kMix1};
        // For 77 bytes, two rounds here take 64, the word loop takes 8 and the byte loop the last
        // 5.
        for (; end - p >= static_cast<std::ptrdiff_t>(kLanes * kWord); p += kLanes * kWord) {
            for (std::size_t l = 0; l < kLanes; ++l) lane[l] = mix_in(lane[l], word_at(p + l * kWord));
        }
        h = std::rotl(lane[0], 1) + std::rotl(lane[1], 7) + std::rotl(lane[2], 12) + std::rotl(lane[3], 18);
        for (const std::uint64_t l : lane) h = fold_lane(h, l);
        // The lanes' sum replaced the `h` that the size had seeded, so the size goes in again.
        h += bytes.size();
    }
    for (; end - p >= static_cast<std::ptrdiff_t>(kWord); p += kWord) {
        h = std::rotl(h ^ mix_in(0, word_at(p)), 27) * kMix1 + kMix4;
    }
    // Without the cast, a byte from 0x80 up would be sign-extended where char is signed.
    for (; p < end; ++p) h = std::rotl(h ^ (static_cast<unsigned char>(*p) * kMix5), 11) * kMix1;
    // every bit of the lanes spread over the whole result
    h ^= h >> 33;
    h *= kMix2;
    h ^= h >> 29;
    h *= kMix3;
    return h ^ (h >> 32);
}

}  // namespace

FileBytes file_bytes(std::string_view bytes) { return {bytes.size(), static_cast<std::size_t>(bytes_hash(bytes))}; }

std::shared_ptr<const ReadDay> DayCache::find(const std::string& key, const FileBytes& file, bool take) {
    std::shared_ptr<const KeptDay> kept;
    {
        const std::lock_guard lock(m_);
        auto it = entries_.find(key);
        if (it == entries_.end() || !(it->second.file == file)) return nullptr;
        // This shared pointer keeps the day alive once the lock is released, even if another
        // thread evicts the entry.
        kept = it->second.kept;
        if (take) {
            bytes_ -= it->second.bytes;
            entries_.erase(it);
        }
    }
    return read_of(*kept);  // outside the lock: the other reader threads go on meanwhile
}

void DayCache::keep(const std::string& key, const FileBytes& file, const ReadDay& day) {
    std::shared_ptr<const KeptDay> kept = kept_of(day);
    const std::size_t bytes = bytes_of(*kept);
    // A day larger than the whole budget would push out earlier days and still not fit.
    if (bytes > budget_) return;
    const std::lock_guard lock(m_);
    // `emplace` leaves an existing key as it is, so the old entry and its bytes must go first.
    if (auto it = entries_.find(key); it != entries_.end()) {
        bytes_ -= it->second.bytes;
        entries_.erase(it);
    }
    entries_.emplace(key, Entry{file, day.table.grid.first_ts, next_order_++, bytes, std::move(kept)});
    bytes_ += bytes;
    evict_past_budget();
}

void DayCache::evict_past_budget() {
    // With budget 100 and days of 40, 40 and 50, the total of 130 drops to 90 once the earliest
    // goes. An empty map totals 0, so `first` is always a real entry.
    while (bytes_ > budget_) {
        auto first = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return std::pair(a.second.day, a.second.order) < std::pair(b.second.day, b.second.order);
        });
        bytes_ -= first->second.bytes;
        entries_.erase(first);
    }
}

void DayCache::forget_outside(std::int64_t first_ts, std::int64_t last_ts) {
    // Declared before the guard, so destroyed after it has unlocked.
    std::vector<std::shared_ptr<const KeptDay>> gone;  // freed outside the lock
    const std::lock_guard lock(m_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.day < first_ts || it->second.day > last_ts) {
            bytes_ -= it->second.bytes;
            gone.push_back(std::move(it->second.kept));
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void DayCache::clear() {
    std::unordered_map<std::string, Entry> gone;
    {
        const std::lock_guard lock(m_);
        // The swap is quick; the old entries are freed when `gone` ends, after the lock.
        gone.swap(entries_);
        bytes_ = 0;
    }
}

std::size_t DayCache::bytes() {
    const std::lock_guard lock(m_);
    return bytes_;
}

}  // namespace rq::core::data
