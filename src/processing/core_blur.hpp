#pragma once

// The star mask's blur (GaussianBlur with sigma 1.2, kernel size (0, 0),
// BORDER_REFLECT_101, on the float image of cores: 1 at a core, 0 elsewhere),
// computed only around the cores. About one pixel in seven hundred is a core,
// and the blur of zeros is zero, so almost all of the whole-image call's work
// is spent on pixels that come out as +0.
//
// The result must be GaussianBlur's, bit for bit, so its arithmetic is taken
// from GaussianBlur itself, once per process: the kernel from the blur of a
// single core; the horizontal pass, which on zeros and ones only ever adds
// kernel taps in order; and how the vertical pass combines its eleven rows
// (fused or separate multiply-adds, symmetric pairs or one tap after
// another) in the vector body and at the end of a row, fitted by the harness
// of fit.hpp on images of random cores of every width from 11 to 96. Each
// width in use is then checked on random cores and on lone cores at its
// borders and corners. When anything does not fit, there is no model and callers
// blur with GaussianBlur itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace skyloom::core_blur {

struct Core {
    std::int32_t row, col;
};

class Model;

// The model for images of this size, or nullptr when GaussianBlur could not
// be reproduced (or the image is too small to bother: under 11 x 11).
std::shared_ptr<const Model> model_for(int rows, int cols);

// A run of pixels [x0, x1) of row `row` of a destination.
struct Written {
    int row, x0, x1;
};

// Writes rows [r0, r1) of the blur of the cores in [first, last), which are
// sorted by row and then column and lie in an image of rows x cols, into dst
// (r1 - r0 rows, `step` floats apart), which must hold zeros: only the pixels
// near cores are written, and appended to `written` (rows counted from r0).
void blur(const Model& model, const Core* first, const Core* last, int rows, int cols, int r0, int r1, float* dst,
          std::size_t step, std::vector<Written>& written);

// The call the model stands in for, as the line on falling back names it.
inline constexpr char name[] = "GaussianBlur of the star cores";

// Whether GaussianBlur's arithmetic was reproduced here (a width may still
// fail its own check).
bool usable();

// For tests: ignore the model (or stop doing so).
void set_disabled(bool disabled);

}  // namespace skyloom::core_blur
