// A small insertion-ordered map: storing under a key already present replaces the value
// and keeps the key's place, as the index's dictionaries do.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rq::core::model {

template <class V>
class Ordered {
public:
    void set(const std::string& key, V value) {
        for (auto& [k, v] : items_) {
            if (k == key) {
                v = std::move(value);
                return;
            }
        }
        items_.emplace_back(key, std::move(value));
    }
    const std::vector<std::pair<std::string, V>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, V>> items_;
};

}  // namespace rq::core::model
