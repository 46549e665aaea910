// The interpreter's lock given back around a step of ours, and taken around the interpreter's calls
// from a step that runs without it. Taking the lock while the process exits ends the thread
// (ThreadExit). Where one of these takes it, the thread stays there until the process ends, as the
// interpreter's newer versions keep such a thread: unwound instead, it would run our frames'
// destructors, which drop the interpreter's objects without its lock while the ending interpreter
// collects them, and one begun in a destructor aborts the process.
#pragma once

#include "bind/common.h"

#include <type_traits>

namespace rq::bind {

// Never returns: the thread waits for the end of the process, holding nothing of the interpreter's.
[[noreturn]] void stay_until_exit();

// While one lives on a thread (the outermost on it counts), a thread that the interpreter ends at
// exit anywhere inside, in its own code as well (its lock taken back in a call of ours to
// pandas), stays where it is ended until the process ends: the system's ending of a thread runs
// the handler this registers before it unwinds a single frame, so none of our frames' destructors
// runs. Every call into the library (`function.cpp`) and each thread of ours holds one.
class StayAtExit {
public:
    StayAtExit();
    ~StayAtExit();
    StayAtExit(const StayAtExit&) = delete;
    StayAtExit& operator=(const StayAtExit&) = delete;
};

namespace lock_detail {

RQ_CATCHES_THREAD_EXIT inline void take_back(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (ThreadExit&) {
        stay_until_exit();
    }
}

RQ_CATCHES_THREAD_EXIT inline PyGILState_STATE take() {
    try {
        return PyGILState_Ensure();
    } catch (ThreadExit&) {
        stay_until_exit();
    }
}

// Runs `step` with the lock given back; a failure takes it back in its handler, never in a
// destructor. A step that the thread's end reached (the interpreter's own code took the lock)
// stops there.
template <class Step>
RQ_CATCHES_THREAD_EXIT std::invoke_result_t<Step&> unlocked(PyThreadState* state, Step& step) {
    try {
        return step();
    } catch (ThreadExit&) {
        stay_until_exit();
    } catch (...) {
        take_back(state);
        throw;
    }
}

// Runs `step` with the lock taken; a failure gives it back in its handler. A step that the thread's
// end reached stops there: the thread no longer has the lock to give back.
template <class Step>
RQ_CATCHES_THREAD_EXIT std::invoke_result_t<Step&> locked(PyGILState_STATE state, Step& step) {
    try {
        return step();
    } catch (ThreadExit&) {
        stay_until_exit();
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
        lock_detail::take_back(state);
    } else {
        std::invoke_result_t<Step&> result = lock_detail::unlocked(state, step);
        lock_detail::take_back(state);
        return result;
    }
}

// `callable(args...)`, with the lock held, for a call whose own code gives the lock back and takes
// it again (a wait): a thread ended there stays, before any of our frames' destructors. The
// arguments, held by the caller, outlive the call.
template <class... Args>
RQ_CATCHES_THREAD_EXIT py::object call_in_place(py::handle callable, const Args&... args) {
    PyObject* argv[] = {nullptr, args.ptr()...};  // the first slot is the callee's to use
    PyObject* result = nullptr;
    try {
        result =
            PyObject_Vectorcall(callable.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    } catch (ThreadExit&) {
        stay_until_exit();
    }
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Runs `step` with the interpreter's lock, from a thread that may hold it already (then it stays
// held), a thread of ours or a step run without it. Its result holds nothing of the interpreter's:
// it outlives the lock.
template <class Step>
std::invoke_result_t<Step&> with_lock(Step&& step) {
    const PyGILState_STATE state = lock_detail::take();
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
