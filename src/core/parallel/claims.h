// Which date of a run each task computes. A worker process keeps the day files it parsed for
// the next date, which reads most of them again, so each worker walks consecutive dates: the
// run's dates are split into as many contiguous blocks as workers, a worker's first task takes
// a block no worker holds, and a worker whose block is used up takes another block no worker
// holds, else the upper half of the block with the most dates left.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace rq::core::parallel {

// Consecutive dates (positions in the run's list) from `next` up to `end`, walked by the worker
// `owner` (empty while no worker holds the block).
struct DateBlock {
    std::size_t next = 0;
    std::size_t end = 0;
    std::string owner;

    std::size_t left() const { return end - next; }
    bool operator==(const DateBlock&) const = default;
};

// The claims of a run: its blocks, the date each task claimed, by the task's position, and the
// dates whose task has handed its result back, by the date's position.
struct DateClaims {
    std::vector<DateBlock> blocks;
    std::vector<std::optional<std::size_t>> of_task;
    std::vector<bool> returned;
};

// `dates` dates in `workers` blocks whose sizes differ by one at most (the larger ones first), no
// date claimed yet. One block at least.
DateClaims first_claims(std::size_t dates, std::size_t workers);

// The date the task at position `task` computes, started in the worker `worker` (not empty): the
// date it claimed before, where a backend runs a task again; else the next of the worker's block,
// taking a block first where it holds none or its own is used up. A run has as many tasks as
// dates, so a date is always left for a task that claimed none: std::logic_error otherwise.
std::size_t claim_date(DateClaims& claims, std::size_t task, const std::string& worker);

// The positions of the dates a task claimed and has not handed back, in date order: those a worker
// was computing when it ended.
std::vector<std::size_t> dates_in_flight(const DateClaims& claims);

}  // namespace rq::core::parallel
