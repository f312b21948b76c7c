// The codecs module: OpenCV's imgcodecs behind a C table, opened with dlopen
// by the first raster read or write (codecs.cpp).

#include "codecs_abi.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

namespace {

// Copies at most sizeof text - 1 bytes and always writes the terminating NUL, so a longer message
// is cut short at the end of the buffer.
void note(skyloom_codecs_error* error, int kind, int code, const std::string& text) {
    error->kind = kind;
    error->code = code;
    const std::size_t n = std::min(text.size(), sizeof error->text - 1);
    std::memcpy(error->text, text.data(), n);
    error->text[n] = '\0';
}

// The catch order matters: cv::Exception and std::bad_alloc derive from std::exception, so they
// must come before it to keep their own kinds 1 and 2. With noexcept, nothing thrown can leave
// through the C table.
template <class Call>
int guarded(skyloom_codecs_error* error, Call call) noexcept {
    try {
        return call() ? 1 : 0;
    } catch (const cv::Exception& e) {
        note(error, 1, e.code, e.err);
    } catch (const std::bad_alloc&) {
        note(error, 2, 0, "not enough memory");
    } catch (const std::exception& e) {
        note(error, 3, 0, e.what());
    } catch (...) {
        note(error, 3, 0, "unknown exception");
    }
    return -1;
}

// params is read only when n is positive, so an empty vector's data() is never read from.
std::vector<int> params_of(const int* params, int n) { return n > 0 ? std::vector<int>(params, params + n) : std::vector<int>(); }

int have_writer(const char* filename, skyloom_codecs_error* error) {
    return guarded(error, [&] { return cv::haveImageWriter(filename); });
}

int encode(const char* ext, const void* mat, void* bytes, const int* params, int n, skyloom_codecs_error* error) {
    return guarded(error, [&] {
        return cv::imencode(ext, *static_cast<const cv::Mat*>(mat), *static_cast<std::vector<uchar>*>(bytes),
                            params_of(params, n));
    });
}

int write(const char* path, const void* mat, const int* params, int n, skyloom_codecs_error* error) {
    return guarded(error, [&] { return cv::imwrite(path, *static_cast<const cv::Mat*>(mat), params_of(params, n)); });
}

// The caller's matrix is replaced whether or not imread succeeds. An empty result counts as 0,
// OpenCV's false, and not as an error.
int read(const char* path, int flags, void* out, skyloom_codecs_error* error) {
    return guarded(error, [&] {
        cv::Mat& m = *static_cast<cv::Mat*>(out);
        m = cv::imread(path, flags);
        return !m.empty();
    });
}

int decode(const void* buf, int flags, void* out, skyloom_codecs_error* error) {
    return guarded(error, [&] {
        cv::Mat& m = *static_cast<cv::Mat*>(out);
        m = cv::imdecode(*static_cast<const cv::Mat*>(buf), flags);
        return !m.empty();
    });
}

// The functions must be listed in the struct's field order. The version lets the loader reject a
// module whose table does not match.
const skyloom_codecs_table table = {SKYLOOM_CODECS_VERSION, have_writer, encode, write, read, decode};

}  // namespace

// C linkage and default visibility let dlsym find the entry point under the plain name that
// SKYLOOM_CODECS_ENTRY holds.
extern "C" __attribute__((visibility("default"))) const skyloom_codecs_table* skyloom_codecs() { return &table; }
