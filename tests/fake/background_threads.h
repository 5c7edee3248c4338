#pragma once

// The threads that the system library starts in a test program (the core's
// background jobs). Each counts as busy from its start until its body has
// ended, except while it waits on a Guarded lock that another thread holds or
// on a condition, until that lock is let go or that condition notified: a
// thread that waits so can do nothing more until another thread acts. A
// fixture waits until none is busy before it removes what they write to, or
// before it checks that something did not happen.

#include <chrono>

namespace tolvek::fake {

// False when some thread was still busy once the time had passed.
bool wait_for_threads_at_rest(std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tolvek::fake
