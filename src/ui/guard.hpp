#pragma once

#include "../imageio/one_line.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <utility>

namespace skyloom {

// Runs one user action; a failure ends the action with one line on standard
// error and leaves the window working with whatever the action completed.
// Returns that line without its newline, or nothing when the action succeeded.
template <class F>
std::string guarded(const char* action, F&& f) noexcept {
    std::string what;
    try {
        f();
        return {};
    } catch (const std::exception& e) {  // cv::Exception included
        what = e.what();
    } catch (...) {
        what = "unknown error";
    }
    std::string line = "skyloom: " + std::string(action) + ": " + one_line(std::move(what));
    std::cerr << line << std::endl;
    return line;
}

}  // namespace skyloom
