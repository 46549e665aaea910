#include "core/data/day_cache.h"

#include <algorithm>
#include <functional>

namespace rq::core::data {

namespace {

std::size_t bytes_of(const ReadDay& day) {
    std::size_t bytes = sizeof(ReadDay) + day.table.present.size();
    for (const auto& c : day.table.columns) bytes += c.size() * sizeof(double) + sizeof(c);
    for (const auto& n : day.table.names) bytes += n.size() + sizeof(n);
    for (const auto& n : day.notes) bytes += n.size() + sizeof(n);
    return bytes;
}

}  // namespace

FileBytes file_bytes(std::string_view bytes) { return {bytes.size(), std::hash<std::string_view>{}(bytes)}; }

std::optional<ReadDay> DayCache::find(const std::string& key, const FileBytes& file, bool take) {
    std::shared_ptr<ReadDay> read;
    {
        const std::lock_guard lock(m_);
        auto it = entries_.find(key);
        if (it == entries_.end() || !(it->second.file == file)) return std::nullopt;
        read = it->second.read;
        if (take) {
            bytes_ -= it->second.bytes;
            entries_.erase(it);
        }
    }
    // copied outside the lock, unless taken by its last holder (no other thread copying it)
    if (take && read.use_count() == 1) return std::move(*read);
    return *read;
}

void DayCache::keep(const std::string& key, const FileBytes& file, const ReadDay& day) {
    const std::size_t bytes = bytes_of(day);
    if (bytes > budget_) return;
    auto read = std::make_shared<ReadDay>(day);
    const std::lock_guard lock(m_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        bytes_ -= it->second.bytes;
        entries_.erase(it);
    }
    entries_.emplace(key, Entry{file, day.table.grid.first_ts, next_order_++, bytes, std::move(read)});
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

void DayCache::clear() {
    std::unordered_map<std::string, Entry> gone;
    {
        const std::lock_guard lock(m_);
        gone.swap(entries_);
        bytes_ = 0;
    }
}

}  // namespace rq::core::data
