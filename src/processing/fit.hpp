#pragma once

// The one way the models of OpenCV's arithmetic are fitted to the OpenCV
// they stand in for. The harness knows none of its models: each model
// (luma.hpp, hsv.hpp, core_blur.hpp) runs search() on its own candidates,
// and models.hpp, above them all, prepares them together.
//
// OpenCV computes a row in vectors of some number of lanes, and its vector
// and scalar code can round differently. It finishes a row in one of two
// ways: a scalar loop over the last w % lanes pixels, or (newer versions)
// the last full vector redone over pixels [w - lanes, w), so that a row of
// at least one vector is all vector code and a shorter one all scalar. A
// model is a formula for the vector body, one for the scalar end and the
// shape of the row, the first of the candidates that gives what OpenCV gives
// on every pixel of every probe row: rows of every length up to a few
// hundred pixels and a few long ones (probe_lengths). It is found once per
// process; when nothing fits, the caller uses OpenCV itself.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace skyloom::fit {

enum class Ending : std::uint8_t { scalar_tail, last_vector_redone };

struct RowShape {
    int lanes = 1;
    Ending ending = Ending::scalar_tail;
    // Pixels [0, body_end(w)) of a row of w take the vector formula, the rest the scalar one.
    int body_end(int w) const {
        return ending == Ending::scalar_tail ? w - w % lanes : w < lanes ? 0 : w;
    }
};

// Every shape of 1 to 64 lanes, narrowest first, each ending a scalar tail first.
std::span<const RowShape> shapes();

// The widest vector that shapes() holds: far enough from a row's end, every
// pixel is vector code whatever the shape.
inline constexpr int max_lanes = 64;

template <class Formula>
struct Fit {
    bool usable = false;
    RowShape shape;
    Formula body{}, tail{};
    int body_end(int w) const { return shape.body_end(w); }
};

// Which probe rows to make: every length from `shortest` to `longest`, then
// (if `wide`) 1001, 4099 and 6000; rows of one pixel (which only scalar code
// computes, unless vectors are one pixel wide) `ones` times each, other rows
// below 20 pixels `shorts` times and the rest `longs` times.
struct Probes {
    int shortest = 1, longest = 300;
    bool wide = true;
    int ones = 1, shorts = 1, longs = 1;
};

// The lengths of those rows, in order.
std::vector<int> probe_lengths(const Probes& p);

// The first body, tail and shape (in the order of `candidates` and `tried`)
// with which fits(formula, k, x) holds for every pixel x of every probe row
// k, of lengths[k] pixels. Bodies are tried only if they fit the pixels that
// every shape computes by vector, tails only if they fit the rows of one pixel.
template <class Formula, class Fits>
Fit<Formula> search(const std::vector<Formula>& candidates, const std::vector<int>& lengths, Fits&& fits,
                    std::span<const RowShape> tried = shapes()) {
    const int probes = static_cast<int>(lengths.size());
    auto fits_range = [&](const Formula& f, int k, int x0, int x1) {
        for (int x = x0; x < x1; ++x)
            if (!fits(f, k, x)) return false;
        return true;
    };
    std::vector<const Formula*> bodies, tails;
    for (const Formula& f : candidates) {
        bool body = true, tail = true;
        for (int k = 0; k < probes && body; ++k) body = fits_range(f, k, 0, lengths[k] - max_lanes);
        for (int k = 0; k < probes && tail; ++k) tail = lengths[k] != 1 || fits(f, k, 0);
        if (body) bodies.push_back(&f);
        if (tail) tails.push_back(&f);
    }
    for (const Formula* body : bodies)
        for (const Formula* tail : tails)
            for (const RowShape& shape : tried) {
                bool ok = true;
                for (int k = 0; k < probes && ok; ++k) {
                    const int end = shape.body_end(lengths[k]);
                    ok = fits_range(*body, k, 0, end) && fits_range(*tail, k, end, lengths[k]);
                }
                if (ok) return {true, shape, *body, *tail};
            }
    return {};
}

// The models the program falls back from, for the one line that says so.
struct Fallback {
    const char* what;  // the OpenCV call, as the line names it
    bool fell_back;
};

// Says on standard error which of the models fell back, in one line, the
// first time any did in this process; never again, and nothing when all fit.
void say_once(std::span<const Fallback> models);

// The line say_once prints for these models ("" when none fell back).
std::string fallback_line(std::span<const Fallback> models);

}  // namespace skyloom::fit
