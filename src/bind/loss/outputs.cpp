/*
 * Hands out NumPy arrays of doubles whose memory is recycled between calls. An array's capsule
 * returns its block to a small mutex-guarded pool when the last reference goes, and a later
 * request of exactly the same byte size takes it from there before the allocator is asked.
 */
#include "bind/loss/outputs.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace rq::bind {

namespace {

constexpr std::size_t kAlign = 64;
constexpr std::size_t kKept = 4;  // a gradient and a hessian, for two sizes of set

struct Block {
    std::size_t bytes;
    void* data;
};

struct Pool {
    std::mutex mutex;
    std::vector<Block> free;  // most recently returned last
};

// Never destroyed: capsules may hand blocks back while the interpreter shuts down.
Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}

// The block's size sits in its first aligned slot, in front of the data.
void* take(std::size_t bytes) {
    {
        Pool& p = pool();
        std::lock_guard<std::mutex> lock(p.mutex);
        // Searches from the newest block back. Recycled memory keeps its old contents, so callers
        // must write every element.
        for (auto it = p.free.rbegin(); it != p.free.rend(); ++it) {
            if (it->bytes == bytes) {
                void* data = it->data;
                // erase needs a forward iterator, and the base of the next reverse position points
                // at this same element.
                p.free.erase(std::next(it).base());
                return data;
            }
        }
    }
    // aligned_alloc wants a multiple of the alignment: 80 bytes round up to 128, plus 64 for the
    // size slot, gives 192.
    void* raw = std::aligned_alloc(kAlign, kAlign + (bytes + kAlign - 1) / kAlign * kAlign);
    if (!raw) throw std::bad_alloc();
    *static_cast<std::size_t*>(raw) = bytes;
    return static_cast<char*>(raw) + kAlign;
}

void give_back(void* data) {
    void* raw = static_cast<char*>(data) - kAlign;
    const std::size_t bytes = *static_cast<std::size_t*>(raw);
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.free.size() == kKept) {
        // A full pool drops its oldest block, stepping back to the address that aligned_alloc
        // returned.
        std::free(static_cast<char*>(p.free.front().data) - kAlign);
        p.free.erase(p.free.begin());
    }
    p.free.push_back({bytes, data});
}

py::capsule owner(void* data) {
    return py::capsule(data, [](void* d) { give_back(d); });
}

}  // namespace

py::array_t<double> recycled_vector(std::size_t n) {
    void* data = take(n * sizeof(double));
    return py::array_t<double>({static_cast<py::ssize_t>(n)}, {static_cast<py::ssize_t>(sizeof(double))},
                               static_cast<double*>(data), owner(data));
}

py::array_t<double, py::array::f_style> recycled_matrix(std::size_t rows, std::size_t cols) {
    void* data = take(rows * cols * sizeof(double));
    const auto r = static_cast<py::ssize_t>(rows), c = static_cast<py::ssize_t>(cols);
    const auto s = static_cast<py::ssize_t>(sizeof(double));
    // Strides are in bytes: with 3 rows, 8 down a column and 24 across to the next.
    return py::array_t<double, py::array::f_style>({r, c}, {s, s * r}, static_cast<double*>(data), owner(data));
}

}  // namespace rq::bind
