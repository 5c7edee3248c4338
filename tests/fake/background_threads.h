#pragma once

// The threads that the system library starts in a test program (the core's
// background jobs), each counted as running from its start until its body
// has ended or it is parked for good (FakeClock::park). A fixture waits until
// none is running before it removes what they write to, or before it checks
// that something did not happen.

#include <chrono>

namespace tolvek::fake {

// False when some thread was still running once the time had passed.
bool wait_for_threads_at_rest(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The calling thread stops for good (FakeClock::park calls it).
void note_thread_parked();

}  // namespace tolvek::fake
