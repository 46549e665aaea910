#include "core/label/extreme_time.h"

#include <algorithm>
#include <vector>

namespace rq::core::label {

void extreme_rows(const Pos* target, const double* log_price, std::size_t rows, std::size_t path_rows, int sign,
                  Pos* out) {
    const double s = static_cast<double>(sign);
    // Each position enters once and in order, so a flat buffer serves as the queue.
    std::vector<Pos> queue(path_rows);
    std::size_t head = 0, tail = 0;
    Pos next = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const Pos i = static_cast<Pos>(r);
        next = std::max(next, i);
        while (head < tail && queue[head] < i) ++head;
        for (; next <= target[r]; ++next) {
            const double v = s * log_price[next];
            while (head < tail && s * log_price[queue[tail - 1]] < v) --tail;
            queue[tail++] = next;
        }
        out[r] = head < tail ? queue[head] : i;
    }
}

}  // namespace rq::core::label
