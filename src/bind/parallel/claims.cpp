// The dates of a run with several workers, claimed by each task as it starts in a worker (the
// rule is core `claim_date`), so that a worker walks consecutive dates and finds most of a date's
// day files parsed by its previous date. The claims live in the run's process manager, changed
// under a lock of their own: a read and a write of one list a date.
#include "bind/common.h"
#include "bind/parallel/parallel.h"
#include "core/parallel/claims.h"

#include <Python.h>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace rq::bind::parallel {

namespace {

namespace core = rq::core::parallel;

// Items of a run's claims: its shared state, its lock, and the run's dates.
enum ClaimsItem { kState = 0, kLock = 1, kDates = 2 };

// The state: [[[next, end, owner or None], ...], [the date position each task claimed, or None],
// [whether each date's task handed its result back]].
enum StateItem { kBlocks = 0, kOfTask = 1, kReturned = 2 };

py::object optional_position(const std::optional<std::size_t>& position) {
    return position ? py::object(py::int_(*position)) : py::object(py::none());
}

py::list state_of(const core::DateClaims& claims) {
    py::list blocks;
    for (const core::DateBlock& b : claims.blocks) {
        blocks.append(py::make_tuple(b.next, b.end, b.owner.empty() ? py::object(py::none()) : py::str(b.owner)));
    }
    py::list of_task;
    for (const auto& position : claims.of_task) of_task.append(optional_position(position));
    py::list returned;
    for (const bool back : claims.returned) returned.append(py::bool_(back));
    py::list state;
    state.append(blocks);
    state.append(of_task);
    state.append(returned);
    return state;
}

core::DateClaims claims_of(py::handle state) {
    core::DateClaims claims;
    for (py::handle b : state[py::int_(static_cast<int>(kBlocks))]) {
        py::handle owner = b[py::int_(2)];
        claims.blocks.push_back({py::cast<std::size_t>(b[py::int_(0)]), py::cast<std::size_t>(b[py::int_(1)]),
                                 owner.is_none() ? std::string() : py::cast<std::string>(owner)});
    }
    for (py::handle position : state[py::int_(static_cast<int>(kOfTask))]) {
        claims.of_task.push_back(position.is_none() ? std::nullopt
                                                    : std::optional<std::size_t>(py::cast<std::size_t>(position)));
    }
    for (py::handle back : state[py::int_(static_cast<int>(kReturned))]) claims.returned.push_back(is_truthy(back));
    return claims;
}

// A worker of any backend: a process, and a thread in it.
std::string this_worker() { return std::to_string(getpid()) + ":" + std::to_string(PyThread_get_thread_ident()); }

py::object whole_list() { return py::slice(py::none(), py::none(), py::none()); }

// `change` applied to the claims' state under their lock, which is let go on every path; gives
// what `change` gives.
template <class Change>
RQ_CATCHES_THREAD_EXIT std::size_t changed(py::handle claims, Change&& change) {
    py::handle state = claims[py::int_(static_cast<int>(kState))];
    py::handle lock = claims[py::int_(static_cast<int>(kLock))];
    lock.attr("acquire")();
    try {
        core::DateClaims now = claims_of(state[whole_list()]);
        const std::size_t given = change(now);
        state[whole_list()] = state_of(now);
        lock.attr("release")();
        return given;
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

// The position of the date `worker` computes for the task given `date`.
std::size_t claim_position(py::handle claims, py::handle date, const std::string& worker) {
    const auto task = py::cast<std::size_t>(claims[py::int_(static_cast<int>(kDates))].attr("index")(date));
    return changed(claims, [&](core::DateClaims& now) { return core::claim_date(now, task, worker); });
}

// For the tests of the rule: the date a task given `date` computes in the worker `worker`.
py::object claim_for(py::handle claims, py::handle date, std::string worker) {
    return claims[py::int_(static_cast<int>(kDates))][py::int_(claim_position(claims, date, worker))];
}

}  // namespace

py::object date_claims(py::handle manager, const py::list& dates, std::size_t workers) {
    py::object state = manager.attr("list")(state_of(core::first_claims(dates.size(), workers)));
    return py::make_tuple(state, manager.attr("Lock")(), py::tuple(dates));
}

ClaimedDate claim_date(py::handle claims, py::handle date) {
    const std::size_t position = claim_position(claims, date, this_worker());
    return {position, claims[py::int_(static_cast<int>(kDates))][py::int_(position)]};
}

void date_returned(py::handle claims, std::size_t position) {
    changed(claims, [&](core::DateClaims& now) {
        if (position < now.returned.size()) now.returned[position] = true;
        return position;
    });
}

std::vector<std::string> claimed_at_work(py::handle claims) {
    if (claims.is_none()) return {};
    std::vector<std::string> dates;
    try {
        const core::DateClaims now = claims_of(claims[py::int_(static_cast<int>(kState))][whole_list()]);
        py::handle listed = claims[py::int_(static_cast<int>(kDates))];
        for (const std::size_t position : core::dates_in_flight(now))
            dates.push_back(py::str(listed[py::int_(position)]).cast<std::string>());
    } catch (py::error_already_set& e) {
        pass_unhandled(e);
        return {};  // claims gone with their manager
    }
    return dates;
}

py::list in_date_order(const py::list& results) {
    py::list ordered;
    for (std::size_t k = 0; k < results.size(); ++k) ordered.append(py::none());
    std::vector<bool> placed(results.size(), false);
    for (py::handle pair : results) {
        const auto position = py::cast<std::size_t>(pair[py::int_(0)]);
        if (position >= results.size() || placed[position])
            throw std::logic_error("the run's tasks computed a date twice or a date beyond its dates");
        placed[position] = true;
        ordered[position] = pair[py::int_(1)];
    }
    return ordered;
}

void define_claims() {
    Body root("");
    root.def("_date_claims(manager, dates, workers)", [](py::handle manager, py::handle dates, std::size_t workers) {
        return date_claims(manager, builtin("list")(dates), workers);
    });
    root.def("_claim_date(claims, date, worker)", &claim_for);
}

}  // namespace rq::bind::parallel
