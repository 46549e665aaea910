// Chunk-sized buffers of one thread: a table freed after its last reader is the next
// result's buffer, so that a run allocates about as many as it holds at once.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace rq::core::families {

class ChunkBuffers {
public:
    explicit ChunkBuffers(std::size_t size) : size_(size) {}
    std::size_t size() const { return size_; }
    // A buffer of size() values left unset.
    std::shared_ptr<double[]> take() {
        if (free_.empty()) return std::make_shared_for_overwrite<double[]>(size_);
        std::shared_ptr<double[]> b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    // Keeps the buffer when nothing else holds it.
    void give(std::shared_ptr<double[]>&& b) {
        if (b && b.use_count() == 1) free_.push_back(std::move(b));
        b.reset();
    }

private:
    std::size_t size_;
    std::vector<std::shared_ptr<double[]>> free_;
};

}  // namespace rq::core::families
