/*
 * Decides whether a Python error caught in C++ may be handled there or must travel on.
 * pass_unhandled tests the error's type first; only for a type it handles are the traceback's
 * frames compared with the code of the signal handlers registered at that moment.
 */
#include "bind/unexpected.h"

#include "bind/common.h"

namespace rq::bind {

namespace {

// The code a handler runs: a function's, a method's, or a callable object's __call__.
py::object code_of(py::handle handler) {
    py::object target = py::reinterpret_borrow<py::object>(handler);
    for (const char* step : {"__func__", "__call__", "__func__"}) {
        if (py::hasattr(target, "__code__")) return target.attr("__code__");
        if (!py::hasattr(target, step)) return py::none();
        target = target.attr(step);
    }
    return py::hasattr(target, "__code__") ? py::object(target.attr("__code__")) : py::object(py::none());
}

// The code of every signal handler of the script's, written in Python.
py::set handler_codes() {
    py::module_ signal = py::module_::import("signal");
    py::set codes;
    for (py::handle number : signal.attr("valid_signals")()) {
        py::object handler = signal.attr("getsignal")(number);
        // SIG_DFL and SIG_IGN are not callable, and None stands for a handler not installed from
        // Python.
        if (handler.is_none() || !is_truthy(builtin("callable")(handler))) continue;
        py::object code = code_of(handler);
        if (!code.is_none()) codes.add(code);
    }
    return codes;
}

}  // namespace

bool raised_by_signal_handler(const py::error_already_set& error) {
    py::object trace = error.trace();
    if (trace.is_none() || !trace) return false;
    const py::set codes = handler_codes();
    if (codes.empty()) return false;
    // Walks from the outermost frame in to the one that raised, so a handler is found even when a
    // function it called raised the error.
    for (py::object link = trace; !link.is_none(); link = link.attr("tb_next"))
        if (codes.contains(link.attr("tb_frame").attr("f_code"))) return true;
    return false;
}

void pass_unhandled(const py::error_already_set& error, py::handle handled) {
    // With the default, a KeyboardInterrupt is no Exception and is rethrown, while a ValueError
    // from ordinary code lets the caller carry on.
    if (!error.matches(handled) || raised_by_signal_handler(error)) throw;
}

}  // namespace rq::bind
