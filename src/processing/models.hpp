#pragma once

// The models of OpenCV's arithmetic that process uses (luma.hpp, hsv.hpp,
// core_blur.hpp), fitted together, once per process.

#include <future>

namespace skyloom::models {

// Fits the luminance model, and starts fitting the HSV and blur models on
// another thread, once per process (later calls cost nothing); that thread
// then says once which of the three fell back. The models' own calls wait
// for a fit in progress; the future is for one who must wait for the line.
const std::shared_future<void>& prepare_all();

// prepare_all on another thread, not waited for: called where a program
// starts, so that the fits (a few hundred ms) overlap what comes before
// the first processing run (a file dialog, reading the file).
void start_preparing();

}  // namespace skyloom::models
