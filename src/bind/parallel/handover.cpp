// A date's table handed from a worker process to the run's process through a memory file that the
// run's process holds, rather than inside the task's pickled result: a pickled table reaches the
// run's process in pieces read from the pipe, gathered, then unpickled, three fresh copies faulted
// in and let go again; a handed one is read once, straight into the joined table (stack.cpp).
#include "bind/interpreter_lock.h"
#include "bind/parallel/parallel.h"
#include "core/common/threads.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace rq::bind::parallel {

namespace {

// Where a date's values lie in the file: its slot, at its position among the run's dates. Room
// for any table a machine holds; the file is sparse.
constexpr std::uint64_t kSlotBytes = std::uint64_t{1} << 40;

// Values below which another reading thread costs more than it saves.
constexpr std::size_t kValuesPerThread = std::size_t{1} << 20;

// Random bytes of the file's name, which tells a run's file from any other.
constexpr int kTokenBytes = 8;

constexpr const char* kFilePrefix = "ravelquist-run-tables-";

// A handed table, in the task's result where the table was: the mark, the run's token, then what
// the run's process reads it by.
constexpr const char* kHandedMark = "ravelquist handed table";
enum HandedItem { kMark = 0, kToken, kSlot, kRows, kCols, kIndex, kColumns, kHandedItems };

// What the tasks are given: the run's process, its file's descriptor there, the token, the dates.
enum HandoverItem { kRunPid = 0, kDescriptor, kRunToken, kDates };

py::object item(py::handle tuple, int i) { return tuple[py::int_(i)]; }

std::uint64_t slot_offset(std::size_t slot) { return static_cast<std::uint64_t>(slot) * kSlotBytes; }

bool write_all(int fd, const char* data, std::size_t bytes, std::uint64_t at) {
    while (bytes > 0) {
        const ssize_t n = ::pwrite(fd, data, bytes, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        bytes -= static_cast<std::size_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

// The run's file, opened for writing from a worker the run's process started: its descriptor
// there is its file only while the run holds it, so a number since given to another file is
// refused by the file's name. -1 where it cannot be had.
int open_run_file(int run_pid, int descriptor, const std::string& token) {
    const std::string path = "/proc/" + std::to_string(run_pid) + "/fd/" + std::to_string(descriptor);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char link[256];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    if (n < 0 ||
        std::string_view(link, static_cast<std::size_t>(n)) != "/memfd:" + (kFilePrefix + token) + " (deleted)") {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The table's values where it can be handed: one C-ordered float64 block of columns x rows.
const double* handable_values(py::handle table, std::size_t rows, std::size_t cols) {
    if (!is_plain_float_table(table)) return nullptr;
    py::object values = table.attr("_mgr").attr("blocks")[py::int_(0)].attr("values");
    if (!py::isinstance<py::array>(values)) return nullptr;
    const auto array = py::reinterpret_borrow<py::array>(values);
    if (array.ndim() != 2 || !(array.flags() & py::array::c_style) ||
        static_cast<std::size_t>(array.shape(0)) != cols || static_cast<std::size_t>(array.shape(1)) != rows)
        return nullptr;
    return static_cast<const double*>(array.data());
}

// The task's result with its table (the result's first item) handed over through the run's file,
// where the task ran in a worker process the run's process started and the table is one block of
// float64 values; else the result as it is.
py::object handed_result(py::handle handover, py::handle date, py::object result) {
    if (!py::type::of(result).is(py::type::of(py::tuple())) || py::len(result) == 0) return result;
    const int run_pid = item(handover, kRunPid).cast<int>();
    if (::getpid() == run_pid || ::getppid() != run_pid) return result;
    py::object dates = item(handover, kDates);
    if (!dates.contains(date)) return result;
    const auto slot = dates.attr("index")(date).cast<std::size_t>();
    py::object table = result[py::int_(0)];
    const auto rows = py::len(table), cols = py::len(table.attr("columns"));
    const double* values = handable_values(table, rows, cols);
    const std::size_t bytes = rows * cols * sizeof(double);
    if (values == nullptr || bytes > kSlotBytes) return result;
    const std::string token = item(handover, kRunToken).cast<std::string>();
    const int fd = open_run_file(run_pid, item(handover, kDescriptor).cast<int>(), token);
    if (fd < 0) return result;
    const bool written = without_lock([&] {
        const bool ok = write_all(fd, reinterpret_cast<const char*>(values), bytes, slot_offset(slot));
        ::close(fd);
        return ok;
    });
    if (!written) return result;
    py::list items(result);
    items[0] = py::make_tuple(kHandedMark, token, slot, rows, cols, table.attr("index"), table.attr("columns"));
    return py::tuple(items);
}

py::object hand_over_table(py::handle handover, py::handle parallel_function, py::handle date,
                           py::handle data_params_dict, py::handle feature_params_dict, py::handle return_params_dict,
                           py::handle sampler_params_dict, py::handle task_runs, py::handle progress_lock,
                           py::handle progress_update_event) {
    py::object result = parallel_function(date, data_params_dict, feature_params_dict, return_params_dict,
                                          sampler_params_dict, task_runs, progress_lock, progress_update_event);
    return handed_result(handover, date, std::move(result));
}

}  // namespace

Handover::~Handover() {
    if (fd_ >= 0) ::close(fd_);
}

py::object Handover::handing_over(py::handle parallel_function, const py::list& dates) {
    if (fd_ < 0) {
        token_ = root_global("os").attr("urandom")(kTokenBytes).attr("hex")().cast<std::string>();
        fd_ = ::memfd_create((kFilePrefix + token_).c_str(), MFD_CLOEXEC);
        if (fd_ < 0) return py::reinterpret_borrow<py::object>(parallel_function);  // the tables are pickled
    }
    py::tuple handover = py::make_tuple(::getpid(), fd_, token_, py::tuple(dates));
    return py::module_::import("functools")
        .attr("partial")(root_global("_hand_over_table"), handover, parallel_function);
}

std::optional<HandedTable> Handover::handed(py::handle part) const {
    if (fd_ < 0 || !py::type::of(part).is(py::type::of(py::tuple())) || py::len(part) != kHandedItems)
        return std::nullopt;
    if (!item(part, kMark).equal(py::str(kHandedMark)) || !item(part, kToken).equal(py::str(token_)))
        return std::nullopt;
    return HandedTable{item(part, kSlot).cast<std::size_t>(), item(part, kRows).cast<std::size_t>(),
                       item(part, kCols).cast<std::size_t>(), item(part, kIndex), item(part, kColumns)};
}

void Handover::read(const HandedTable& table, double* out, std::size_t out_rows) const {
    // a column's values are contiguous in the slot, and a column of the joined table; a failed read
    // is the system's error (a read short of what the worker wrote, an input/output one)
    std::atomic<int> failure{0};
    auto read_column = [&](std::size_t col) {
        const std::size_t bytes = table.rows * sizeof(double);
        std::uint64_t at = slot_offset(table.slot) + col * bytes;
        auto* into = reinterpret_cast<char*>(out + col * out_rows);
        for (std::size_t left = bytes; left > 0 && failure == 0;) {
            const ssize_t n = ::pread(fd_, into, left, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                failure = n < 0 ? errno : EIO;
                return;
            }
            into += n;
            left -= static_cast<std::size_t>(n);
            at += static_cast<std::uint64_t>(n);
        }
    };
    without_lock([&] {
        const std::size_t threads = core::common::threads_for(table.rows * table.cols, kValuesPerThread, table.cols);
        core::common::run_claimed(table.cols, threads, [&](std::size_t, std::size_t col) { read_column(col); });
    });
    if (failure != 0) {
        errno = failure;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

void Handover::release(const HandedTable& table) const {
    const std::size_t bytes = table.rows * table.cols * sizeof(double);
    if (bytes > 0)
        ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(slot_offset(table.slot)),
                    static_cast<off_t>(bytes));
}

py::object Handover::frame(const HandedTable& table) const {
    py::object np = root_global("np");
    py::array block = np.attr("empty")(py::make_tuple(table.cols, table.rows), np.attr("float64"));
    read(table, static_cast<double*>(block.mutable_data()), table.rows);
    release(table);
    return root_global("pd").attr("DataFrame")(block.attr("T"), py::arg("index") = table.index,
                                               py::arg("columns") = table.columns, py::arg("copy") = false);
}

void define_handover() {
    Body root("");
    root.def(
        "_hand_over_table(handover, parallel_function, date, data_params_dict, feature_params_dict, "
        "return_params_dict, sampler_params_dict, task_runs, progress_lock, progress_update_event)",
        &hand_over_table);
}

}  // namespace rq::bind::parallel
