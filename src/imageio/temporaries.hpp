#pragma once

// The temporaries a save is writing, so that a program stopped by a signal
// can remove them and leave no partial file behind.
//
// A signal handler may call almost nothing, and with worker threads it may
// run on any of them. So the stop is taken out of signal context instead:
// stop_cleanly_on_signals() blocks SIGINT, SIGTERM and SIGHUP in the calling
// thread (every thread made later inherits that) and starts one thread that
// waits for them with sigwait. That thread takes the same lock under which a
// temporary is created and noted, and renamed and forgotten; it removes
// whatever is noted and ends the process with 128 + the signal. Between
// creation and rename a temporary is therefore always noted, and after the
// rename it never is: a stop removes exactly the temporaries that exist.

#include <mutex>
#include <string>

namespace skyloom::temporaries {

// Held while a temporary is created and noted, or renamed and forgotten.
std::unique_lock<std::mutex> hold();

// Under hold(): path is a temporary this process has created.
void note(const std::string& path);
// Under hold(): path is renamed or removed.
void forget(const std::string& path);

// For a program that writes files: a stop by SIGINT, SIGTERM or SIGHUP
// removes the noted temporaries and exits with 128 + the signal. Call before
// any other thread starts; once per process.
void stop_cleanly_on_signals();

}  // namespace skyloom::temporaries
