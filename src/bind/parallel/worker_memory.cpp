// How the run's own worker processes keep the memory their dates free. Each date allocates its
// tables anew (the raw map, the features, the labels, the long table); with the allocator's
// defaults, large blocks go back to the system when freed and the next date faults them in
// again, every page zeroed by the kernel. A worker of the run's own pool serves nothing but the
// run's dates, so its allocator keeps them: blocks up to the largest its heap takes come from
// the heap, freed memory stays there, and one arena holds it, so that every thread reuses the
// blocks any other freed (with two, a worker at 100 symbols grew past 2 GiB over a month of
// dates, each arena keeping what its threads once held). The settings are the C library's tunables in
// the workers' environment, read as a worker starts: the caller's own process (one job) and the
// workers of a backend the caller chose keep theirs.
#include "bind/parallel/parallel.h"

#include <string>

namespace rq::bind::parallel {

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// The largest block the heap takes (larger ones are always mapped on their own), the freed
// memory kept (all of it) and the arenas.
constexpr const char* kKeptMemory =
    "glibc.malloc.mmap_threshold=33554432:glibc.malloc.trim_threshold=68719476736:glibc.malloc.arena_max=1";

}  // namespace

py::object with_kept_memory(py::object env) {
    py::object environ = py::module_::import("os").attr("environ");
    std::string tunables = kKeptMemory;
    // the caller's own tunables come last, where they win over these
    if (is_truthy(environ.attr("__contains__")(kTunables)))
        tunables += ":" + py::cast<std::string>(environ[py::str(kTunables)]);
    env[py::str(kTunables)] = tunables;
    return env;
}

}  // namespace rq::bind::parallel
