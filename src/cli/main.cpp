#include "batch.hpp"
#include "options.hpp"

#include "../imageio/temporaries.hpp"

#include <opencv2/core/utils/logger.hpp>

#include <csignal>
#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    using namespace skyloom::cli;
    // First, before any thread exists, so that every thread leaves the stop
    // signals to the one that removes the temporaries.
    skyloom::temporaries::stop_cleanly_on_signals();
    try {
        const ParseResult parsed = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        if (!parsed.ok()) {
            std::cerr << "skyloom-batch: error: " << parsed.error << " (see skyloom-batch --help)" << std::endl;
            return 2;
        }
        switch (parsed.command.action) {
        case Command::Action::help: std::cout << usage_text() << std::flush; return 0;
        case Command::Action::version: std::cout << version_text() << std::flush; return 0;
        case Command::Action::run: break;
        }
        // Past a file-size limit a write then fails (and the file with it)
        // instead of the signal killing the run and leaving its temporary behind.
        std::signal(SIGXFSZ, SIG_IGN);
        // Each failure is reported in one line of our own; OpenCV's warnings would add a second.
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
        return run_batch(parsed.command, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "skyloom-batch: error: " << e.what() << std::endl;
        return 1;
    }
}
