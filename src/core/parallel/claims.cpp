#include "core/parallel/claims.h"

#include <algorithm>
#include <stdexcept>

namespace rq::core::parallel {

namespace {

bool is_free(const DateBlock& b) { return b.owner.empty() && b.left() > 0; }

// The block `worker` walks: its own, else one no worker holds (one with dates left first), else a
// new empty one.
DateBlock& block_of(DateClaims& claims, const std::string& worker) {
    auto& blocks = claims.blocks;
    auto own = std::ranges::find(blocks, worker, &DateBlock::owner);
    if (own != blocks.end()) return *own;
    auto free = std::ranges::find_if(blocks, is_free);
    if (free == blocks.end()) free = std::ranges::find(blocks, std::string(), &DateBlock::owner);
    if (free == blocks.end()) free = blocks.insert(blocks.end(), DateBlock{});
    free->owner = worker;
    return *free;
}

// More dates for the used-up block `used`: a block no worker holds yet, whole (its worker has not
// started, or never will); else the upper half (rounded up) of the block with the most dates left
// (the first of equals), whose holder goes on with its lower half unbroken.
void refill(DateClaims& claims, DateBlock& used) {
    auto from = std::ranges::find_if(claims.blocks, is_free);
    std::size_t taken = 0;
    if (from != claims.blocks.end()) {
        taken = from->left();
    } else {
        from = std::ranges::max_element(claims.blocks, {}, &DateBlock::left);
        if (from->left() == 0) throw std::logic_error("a task claimed a date, but every date of the run is claimed");
        taken = from->left() - from->left() / 2;
    }
    used.next = from->end - taken;
    used.end = from->end;
    from->end = used.next;
}

}  // namespace

DateClaims first_claims(std::size_t dates, std::size_t workers) {
    DateClaims claims;
    const std::size_t blocks = std::max<std::size_t>(workers, 1);
    std::size_t next = 0;
    for (std::size_t k = 0; k < blocks; ++k) {
        const std::size_t size = dates / blocks + (k < dates % blocks ? 1 : 0);
        claims.blocks.push_back({next, next + size, {}});
        next += size;
    }
    claims.of_task.assign(dates, std::nullopt);
    claims.returned.assign(dates, false);
    return claims;
}

std::vector<std::size_t> dates_in_flight(const DateClaims& claims) {
    std::vector<std::size_t> positions;
    for (const auto& claimed : claims.of_task)
        if (claimed && !(*claimed < claims.returned.size() && claims.returned[*claimed])) positions.push_back(*claimed);
    std::sort(positions.begin(), positions.end());
    return positions;
}

std::size_t claim_date(DateClaims& claims, std::size_t task, const std::string& worker) {
    if (task >= claims.of_task.size()) throw std::logic_error("a task beyond the run's dates claimed a date");
    if (claims.of_task[task]) return *claims.of_task[task];
    DateBlock& block = block_of(claims, worker);
    if (block.left() == 0) refill(claims, block);
    claims.of_task[task] = block.next;
    return block.next++;
}

}  // namespace rq::core::parallel
