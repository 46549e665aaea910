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

std::shared_ptr<const ReadDay> DayCache::find(const std::string& key, const FileBytes& file, bool take) {
    const std::lock_guard lock(m_);
    auto it = entries_.find(key);
    if (it == entries_.end() || !(it->second.file == file)) return nullptr;
    std::shared_ptr<const ReadDay> read = it->second.read;
    if (take) {
        bytes_ -= it->second.bytes;
        entries_.erase(it);
    }
    return read;
}

void DayCache::keep(const std::string& key, const FileBytes& file, std::shared_ptr<const ReadDay> day) {
    const std::size_t bytes = bytes_of(*day);
    if (bytes > budget_) return;
    const std::int64_t first_ts = day->table.grid.first_ts;
    const std::lock_guard lock(m_);
    if (auto it = entries_.find(key); it != entries_.end()) {
        bytes_ -= it->second.bytes;
        entries_.erase(it);
    }
    entries_.emplace(key, Entry{file, first_ts, next_order_++, bytes, std::move(day)});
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
    std::vector<std::shared_ptr<const ReadDay>> gone;  // freed outside the lock
    const std::lock_guard lock(m_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.day < first_ts || it->second.day > last_ts) {
            bytes_ -= it->second.bytes;
            gone.push_back(std::move(it->second.read));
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
