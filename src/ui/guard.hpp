#pragma once

#include <exception>
#include <iostream>
#include <string>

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
    for (char& c : what)
        if (c == '\n' || c == '\r') c = ' ';
    while (!what.empty() && what.back() == ' ') what.pop_back();
    std::string line = "skyloom: " + std::string(action) + ": " + what;
    std::cerr << line << std::endl;
    return line;
}

}  // namespace skyloom
