#include "codecs.hpp"

#include "codecs_abi.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace skyloom::codecs {

namespace {

// Found through the RUNPATH of the build tree's programs (its lib/), or
// installed at <prefix>/lib.../skyloom, beside the program's bin/.
constexpr const char* module_name = "libskyloom_codecs.so";

// dlopen searches the RUNPATH of the object that calls it, which is not the
// program when a sanitizer's interceptor stands between them; so the
// program's own search path (RUNPATH with $ORIGIN expanded, as the loader
// uses it for the program's libraries) is walked here, and only where it
// has no such file does dlopen search by name (and say why it failed).
void* open_module() {
    void* program = ::dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size{};
    if (program && ::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
        std::vector<std::max_align_t> storage((size.dls_size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t));
        auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
        *info = size;
        if (::dlinfo(program, RTLD_DI_SERINFOSIZE, info) == 0 && ::dlinfo(program, RTLD_DI_SERINFO, info) == 0)
            for (unsigned i = 0; i < info->dls_cnt; ++i) {
                const std::string path = std::string(info->dls_serpath[i].dls_name) + "/" + module_name;
                if (::access(path.c_str(), F_OK) == 0) return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            }
    }
    // The two programs have no RUNPATH for it: installed or in the build
    // tree, it sits at a fixed place beside the program's own folder.
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        const std::string self(exe, static_cast<std::size_t>(n));
        const std::string folder = self.substr(0, self.rfind('/') + 1);
        for (const char* beside : {SKYLOOM_CODECS_FROM_BIN, SKYLOOM_CODECS_FROM_BUILD_BIN}) {
            const std::string path = folder + beside + "/" + module_name;
            if (::access(path.c_str(), F_OK) == 0) return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
    return ::dlopen(module_name, RTLD_NOW | RTLD_LOCAL);
}

// The module's table, or null with the reason in problem.
const skyloom_codecs_table* open_table(std::string& problem) {
    // Never closed: OpenCV's codecs keep state for the life of the process.
    void* handle = open_module();
    if (!handle) {
        const char* why = ::dlerror();
        problem = why ? why : module_name;
        return nullptr;
    }
    auto entry = reinterpret_cast<skyloom_codecs_entry>(::dlsym(handle, SKYLOOM_CODECS_ENTRY));
    const skyloom_codecs_table* t = entry ? entry() : nullptr;
    if (!t || t->version != SKYLOOM_CODECS_VERSION) problem = std::string(module_name) + " is not the module this program was built with";
    return t && t->version == SKYLOOM_CODECS_VERSION ? t : nullptr;
}

// A load that failed is tried again at the next call: a failure for want of
// memory must not cost the rest of the session its rasters.
const skyloom_codecs_table& table() {
    static std::mutex mutex;
    static const skyloom_codecs_table* loaded = nullptr;
    const std::lock_guard<std::mutex> lock(mutex);
    if (!loaded) {
        std::string problem;
        loaded = open_table(problem);
        if (!loaded) throw Unavailable("the image codecs could not be loaded: " + problem);
    }
    return *loaded;
}

// Gives back what the module's call answered, rethrowing what it caught.
bool answer(int result, const skyloom_codecs_error& e) {
    if (result >= 0) return result == 1;
    switch (e.kind) {
    case 1: throw cv::Exception(e.code, e.text, "imgcodecs", __FILE__, __LINE__);
    case 2: throw std::bad_alloc();
    default: throw std::runtime_error(e.text);
    }
}

}  // namespace

void load() { table(); }

bool have_writer(const std::string& filename) {
    const auto& t = table();
    skyloom_codecs_error e{};
    return answer(t.have_writer(filename.c_str(), &e), e);
}

bool encode(const std::string& ext, const cv::Mat& img, std::vector<uchar>& buf, const std::vector<int>& params) {
    const auto& t = table();
    skyloom_codecs_error e{};
    return answer(t.encode(ext.c_str(), &img, &buf, params.data(), static_cast<int>(params.size()), &e), e);
}

bool write(const std::string& path, const cv::Mat& img, const std::vector<int>& params) {
    const auto& t = table();
    skyloom_codecs_error e{};
    return answer(t.write(path.c_str(), &img, params.data(), static_cast<int>(params.size()), &e), e);
}

cv::Mat read(const std::string& path, int flags) {
    const auto& t = table();
    skyloom_codecs_error e{};
    cv::Mat m;
    answer(t.read(path.c_str(), flags, &m, &e), e);
    return m;
}

cv::Mat decode(const cv::Mat& buf, int flags) {
    const auto& t = table();
    skyloom_codecs_error e{};
    cv::Mat m;
    answer(t.decode(&buf, flags, &m, &e), e);
    return m;
}

}  // namespace skyloom::codecs
