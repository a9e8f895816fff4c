// Scheduling for the process's own threads: background work that must not delay the threads
// serving the network, and those serving threads themselves.
#pragma once

namespace base {

// Lowers the calling thread to nice 19: when the cores are busy it gets what the serving
// threads leave.
void RunThreadInBackground();

// Asks the kernel for a short time slice for the calling thread, so that on waking it takes
// the core from a thread with a longer slice at once instead of waiting for that slice to end.
// Kernels without custom slices ignore it.
void PreferShortSlices();

}  // namespace base
