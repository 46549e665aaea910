// The interpreter's lock given back around a step of ours, and taken around the interpreter's calls
// from a step that runs without it. Either may meet ThreadExit: taking the lock while the process
// exits ends the thread. Neither takes or gives the lock in a destructor, where that unwinding
// aborts the process, and neither touches the lock again once it has begun.
#pragma once

#include "bind/common.h"

#include <type_traits>

namespace rq::bind {

namespace lock_detail {

// Runs `step` with the lock given back; a failure takes it back in its handler (where the thread's
// end may begin and pass) before going on. A step the thread's end leaves passes it on: the thread
// no longer has the lock to take back.
template <class Step>
std::invoke_result_t<Step&> unlocked(PyThreadState* state, Step& step) {
    try {
        return step();
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        PyEval_RestoreThread(state);
        throw;
    }
}

// Runs `step` with the lock taken; a failure gives it back in its handler. A step the thread's end
// leaves passes it on without giving back the lock that the thread no longer has.
template <class Step>
std::invoke_result_t<Step&> locked(PyGILState_STATE state, Step& step) {
    try {
        return step();
    } catch (ThreadExit&) {
        throw;
    } catch (...) {
        PyGILState_Release(state);
        throw;
    }
}

}  // namespace lock_detail

// Runs `step`, which calls nothing of the interpreter's but through `with_lock`, with the
// interpreter's lock given back, so that the interpreter's other threads go on meanwhile; the
// lock is taken back after, however the step ends.
template <class Step>
std::invoke_result_t<Step&> without_lock(Step&& step) {
    py::detail::get_internals();  // set up before any thread takes the lock through pybind11
    PyThreadState* const state = PyEval_SaveThread();
    if constexpr (std::is_void_v<std::invoke_result_t<Step&>>) {
        lock_detail::unlocked(state, step);
        PyEval_RestoreThread(state);
    } else {
        std::invoke_result_t<Step&> result = lock_detail::unlocked(state, step);
        PyEval_RestoreThread(state);
        return result;
    }
}

// Runs `step` with the interpreter's lock, from a thread that may hold it already (then it stays
// held), a thread of ours or a step run without it. Its result holds nothing of the interpreter's:
// it outlives the lock.
template <class Step>
std::invoke_result_t<Step&> with_lock(Step&& step) {
    const PyGILState_STATE state = PyGILState_Ensure();
    if constexpr (std::is_void_v<std::invoke_result_t<Step&>>) {
        lock_detail::locked(state, step);
        PyGILState_Release(state);
    } else {
        std::invoke_result_t<Step&> result = lock_detail::locked(state, step);
        PyGILState_Release(state);
        return result;
    }
}

}  // namespace rq::bind
