#include "core/data/day_cache.h"

#include <algorithm>
#include <functional>

namespace rq::core::data {

FileBytes file_bytes(std::string_view bytes) { return {bytes.size(), std::hash<std::string_view>{}(bytes)}; }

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

std::size_t DayCache::bytes_of(const KeptDay& day) {
    std::size_t bytes = sizeof(KeptDay) + day.present.size();
    for (const auto& c : day.columns) bytes += c.bytes();
    for (const auto& n : day.names) bytes += n.size() + sizeof(n);
    for (const auto& n : day.notes) bytes += n.size() + sizeof(n);
    return bytes;
}

std::shared_ptr<const ReadDay> DayCache::find(const std::string& key, const FileBytes& file, bool take) {
    std::shared_ptr<const KeptDay> kept;
    {
        const std::lock_guard lock(m_);
        auto it = entries_.find(key);
        if (it == entries_.end() || !(it->second.file == file)) return nullptr;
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
    if (bytes > budget_) return;
    const std::lock_guard lock(m_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        bytes_ -= it->second.bytes;
        entries_.erase(it);
    }
    entries_.emplace(key, Entry{file, day.table.grid.first_ts, next_order_++, bytes, std::move(kept)});
    bytes_ += bytes;
    evict_past_budget();
}

void DayCache::evict_past_budget() {
    while (bytes_ > budget_) {
        auto first = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return std::pair(a.second.day, a.second.order) < std::pair(b.second.day, b.second.order);
        });
        bytes_ -= first->second.bytes;
        entries_.erase(first);
    }
}

void DayCache::forget_outside(std::int64_t first_ts, std::int64_t last_ts) {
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
        gone.swap(entries_);
        bytes_ = 0;
    }
}

std::size_t DayCache::bytes() {
    const std::lock_guard lock(m_);
    return bytes_;
}

}  // namespace rq::core::data
