// A process of a run that ends with the run's process. The system tells a process of its
// parent's end only through a signal tied to the thread that started it, which may end long
// before the process (a pool's worker started by a caller's thread is reused by the next), so a
// thread of the process's own waits instead for a descriptor that turns readable at that end.
#pragma once

namespace rq::core::parallel {

// A descriptor that turns readable once the process `pid` has ended, or -1 where the system
// gives none. It names the process as it is now: a caller makes sure that this is the process it
// means (its own parent, still its parent after the call).
int process_handle(int pid);

// Sends `signal` to this process once `fd` turns readable: a process handle whose process has
// ended, or the reading end of a pipe whose writers have all gone. Takes `fd`. The waiting thread
// holds every signal blocked, so that the process's signals reach its other threads as before.
void signal_when_readable(int fd, int signal);

// Sends `signal` to this process once its parent `parent` has ended, or at once where `parent`
// is no longer its parent or no longer exists. Returns false, watching nothing, where the system
// gives no handle on a process.
bool signal_when_parent_ends(int parent, int signal);

// Whether the process `pid`, a child not yet reaped, has had its main thread end: a process
// killed ends its main thread first, while its other threads may still be ending and hold its
// descriptors open, so that a pipe it held tells of its end only later.
bool main_thread_ended(int pid);

}  // namespace rq::core::parallel
