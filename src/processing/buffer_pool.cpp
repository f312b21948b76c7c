#include "buffer_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace skyloom::pool {

namespace {

// Smaller blocks are cheap to get from the heap and are not kept.
constexpr std::size_t min_kept = std::size_t{1} << 20;
constexpr std::size_t max_kept = 4;

std::atomic<std::size_t> fresh{0};

// The kernel zeroes a page on the core that first touches it, which for a
// block of an image is most of the cost of its first use: touched here in
// stripes on all threads, whoever writes it first afterwards.
void prefault(void* p, std::size_t bytes) {
    constexpr std::size_t page = 4096, stripe = std::size_t{8} << 20;
    auto* bytes_at = static_cast<volatile unsigned char*>(p);
    const int stripes = static_cast<int>((bytes + stripe - 1) / stripe);
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
        const std::size_t end = std::min(bytes, static_cast<std::size_t>(range.end) * stripe);
        for (std::size_t at = static_cast<std::size_t>(range.start) * stripe; at < end; at += page) bytes_at[at] = 0;
    });
}

void* map_block(std::size_t bytes) {
    fresh.fetch_add(1, std::memory_order_relaxed);
#if defined(__linux__)
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Large pages: a five-hundredth of the faults on first touch.
    madvise(p, bytes, MADV_HUGEPAGE);
    prefault(p, bytes);
    return p;
#else
    return ::operator new(bytes, std::align_val_t{64});
#endif
}

void unmap_block(void* p, std::size_t bytes) {
#if defined(__linux__)
    munmap(p, bytes);
#else
    (void)bytes;
    ::operator delete(p, std::align_val_t{64});
#endif
}

struct Block {
    void* p;
    std::size_t bytes;
};

class Pool {
public:
    void serve(std::size_t pixels) {
        std::vector<Block> stale;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pixels_ = pixels;
            for (auto it = kept_.begin(); it != kept_.end();) {
                if (fits(it->bytes)) {
                    ++it;
                    continue;
                }
                stale.push_back(*it);
                it = kept_.erase(it);
            }
        }
        for (const Block& b : stale) unmap_block(b.p, b.bytes);
    }

    void* take(std::size_t bytes) {
        if (bytes < min_kept) return cv::fastMalloc(bytes);
        std::vector<Block> stale;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bool larger_kept = false;
            for (auto it = kept_.begin(); it != kept_.end(); ++it) {
                if (it->bytes == bytes) {
                    void* p = it->p;
                    kept_.erase(it);
                    return p;
                }
                larger_kept = larger_kept || it->bytes > bytes;
            }
            // A smaller request may be a smaller buffer of the same image
            // (the preview's, a mask), which must not cost the image's blocks;
            // a larger one than any kept means an image of another size,
            // unless the image served is known and every kept block fits it.
            if (!larger_kept && pixels_ == 0) stale.swap(kept_);
        }
        for (const Block& b : stale) unmap_block(b.p, b.bytes);
        return map_block(bytes);
    }

    void give(void* p, std::size_t bytes) {
        if (!p) return;
        if (bytes < min_kept) {
            cv::fastFree(p);
            return;
        }
        Block oldest{nullptr, 0};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!fits(bytes)) {
                oldest = {p, bytes};
            } else if (kept_.size() >= max_kept) {
                oldest = kept_.front();
                kept_.erase(kept_.begin());
            }
            if (oldest.p != p) kept_.push_back({p, bytes});
        }
        if (oldest.p) unmap_block(oldest.p, oldest.bytes);
    }

    std::size_t kept_bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t sum = 0;
        for (const Block& b : kept_) sum += b.bytes;
        return sum;
    }

private:
    // Bytes per pixel of the buffers an image has: its own (and the FITS
    // writer's planes), the 16-bit conversion, a mask or the preview, the
    // 8-bit conversion.
    bool fits(std::size_t bytes) const {
        if (pixels_ == 0) return true;
        for (std::size_t per_pixel : {12, 6, 4, 3})
            if (bytes == per_pixel * pixels_) return true;
        return false;
    }

    std::mutex mutex_;
    std::vector<Block> kept_;
    std::size_t pixels_ = 0;  // 0: every size fits
};

// Never destroyed: matrices from the pool may outlive static destruction.
Pool& the_pool() {
    static Pool* pool = new Pool;
    return *pool;
}

// StdMatAllocator's bookkeeping, with the memory from the pool.
class PoolAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override {
        std::size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data0 && step[i] != cv::Mat::AUTO_STEP) {
                    CV_Assert(total <= step[i]);
                    total = step[i];
                } else {
                    step[i] = total;
                }
            }
            total *= static_cast<std::size_t>(sizes[i]);
        }
        auto* data = static_cast<uchar*>(data0 ? data0 : the_pool().take(total));
        auto* u = new cv::UMatData(this);
        u->data = u->origdata = data;
        u->size = total;
        if (data0) u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }

    bool allocate(cv::UMatData* u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData* u) const override {
        if (!u) return;
        CV_Assert(u->urefcount == 0);
        CV_Assert(u->refcount == 0);
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            the_pool().give(u->origdata, u->size);
            u->origdata = nullptr;
        }
        delete u;
    }
};

cv::MatAllocator* allocator() {
    static PoolAllocator* a = new PoolAllocator;
    return a;
}

}  // namespace

cv::Mat make(int rows, int cols, int type) {
    cv::Mat m;
    m.allocator = allocator();
    m.create(rows, cols, type);
    return m;
}

cv::Mat copy_of(const cv::Mat& m) {
    CV_Assert(m.dims <= 2);
    cv::Mat out = make(m.rows, m.cols, m.type());
    if (m.empty()) return out;
    const std::size_t row_bytes = static_cast<std::size_t>(m.cols) * m.elemSize();
    // Stripes of about a megabyte: enough to share between the threads, few
    // enough that handing them out costs nothing.
    const int rows_per_task = static_cast<int>(std::max<std::size_t>(1, (std::size_t{1} << 20) / row_bytes));
    const int tasks = (m.rows + rows_per_task - 1) / rows_per_task;
    cv::parallel_for_(cv::Range(0, tasks), [&](const cv::Range& range) {
        const int r0 = range.start * rows_per_task, r1 = std::min(m.rows, range.end * rows_per_task);
        if (m.isContinuous()) {
            std::memcpy(out.ptr(r0), m.ptr(r0), row_bytes * static_cast<std::size_t>(r1 - r0));
            return;
        }
        for (int r = r0; r < r1; ++r) std::memcpy(out.ptr(r), m.ptr(r), row_bytes);
    });
    return out;
}

void* take(std::size_t bytes) { return the_pool().take(bytes); }
std::size_t fresh_blocks() { return fresh.load(std::memory_order_relaxed); }
std::size_t kept_bytes() { return the_pool().kept_bytes(); }
void serve_image(int rows, int cols) {
    the_pool().serve(static_cast<std::size_t>(std::max(rows, 0)) * static_cast<std::size_t>(std::max(cols, 0)));
}
void give(void* block, std::size_t bytes) { the_pool().give(block, bytes); }

}  // namespace skyloom::pool
