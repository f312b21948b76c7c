#pragma once

#include <opencv2/core.hpp>

#include <cstddef>

namespace skyloom::pool {

// Large pixel buffers that are kept when released and handed out again to the
// next request of the same size. A processing run needs a few buffers the size
// of the image; fresh memory costs a page fault per page when first written,
// which on some machines outweighs the processing itself. Only the memory is
// reused, never what it held: every taker writes a buffer before reading it.
//
// At most four buffers are kept, the oldest given up first. Once told which
// image it serves (serve_image), the pool keeps only sizes that image uses.
// Before that, a request larger than every kept buffer first releases them
// all, since they belong to a smaller image; a smaller one keeps them, since
// the buffers of one image come in several sizes (the image's, the
// preview's, a mask's).

// A matrix whose memory comes from the pool and goes back to it when its last
// reference is dropped. Copies made from it (clone, copyTo) are ordinary.
cv::Mat make(int rows, int cols, int type);

// A deep copy of m into memory from the pool, in stripes on all threads. What
// clone() gives, from memory that is mostly already touched.
cv::Mat copy_of(const cv::Mat& m);

void* take(std::size_t bytes);
void give(void* block, std::size_t bytes);

// How many blocks the pool has taken fresh from the system since the process
// began: each one costs its pages' first-touch faults, the cold path's cost.
std::size_t fresh_blocks();
// Bytes of the blocks kept for reuse now.
std::size_t kept_bytes();

// The pool now serves an image of rows x cols: kept blocks of sizes no buffer
// of such an image has (the image, a mask or the preview, the 16- and 8-bit
// conversions) go back to the system at once, and so do such blocks when
// they are given back later. Until the first call every size is kept.
void serve_image(int rows, int cols);

// Memory from the pool for the life of the object.
class Block {
public:
    explicit Block(std::size_t bytes) : bytes_(bytes), p_(take(bytes)) {}
    ~Block() { give(p_, bytes_); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    template <class T>
    T* as() const { return static_cast<T*>(p_); }

private:
    std::size_t bytes_;
    void* p_;
};

}  // namespace skyloom::pool
