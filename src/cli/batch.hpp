#pragma once

#include "options.hpp"

#include <iosfwd>
#include <string>
#include <vector>

namespace skyloom::cli {

// One input and where it goes. `refusal` is set when the pair must not run:
// the output is one of the inputs, or another input goes to the same output.
struct Job {
    std::string input;
    std::string output;
    std::string refusal;
};

// The jobs of a parsed run command, in input order. Looks at the file system
// only to tell whether two names are the same file.
std::vector<Job> plan_jobs(const Command& cmd);

// Loads, stretches (when asked), processes and saves one file. Returns an
// empty string on success, otherwise one line naming the file concerned and
// the cause.
std::string run_job(const Job& job, const ProcessingSettings& settings, bool stretch = false);

// Runs a parsed run command and returns the exit status: 0 when every file
// was written or skipped, 1 when any failed, 2 when the run cannot start (a
// missing output folder, an unreadable file list, a manifest that cannot be
// opened). Progress, errors and the summary go to err; with a manifest, one
// line per input goes there too.
int run_batch(const Command& cmd, std::ostream& err);

}  // namespace skyloom::cli
