/*
 * Works out how much memory this process may use and turns it into the pixel limit that
 * check_pixel_limit enforces. check_pixel_limit asks pixel_limit, which returns the override if
 * one is set, or else usable_memory divided by a fixed cost per pixel. usable_memory takes the
 * least of physical memory, the cgroup limits and the room left under two rlimits. The cgroup
 * limits are found by reading /proc/self/cgroup, locating the matching mounts in mountinfo and
 * collecting the limit file of the process's cgroup and of each ancestor folder. The override is a
 * function-local static that is shared between set_image_pixel_limit and pixel_limit.
 */
#include "load.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

namespace skyloom {

std::uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGE_SIZE);
    // A failing sysconf gives -1, so 0 here means that no figure is known.
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

namespace {

bool read_text(const std::filesystem::path& path, std::string& text) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// mountinfo writes spaces, tabs, newlines and backslashes in paths as \ooo.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Each escape is exactly three octal digits: "\040" gives 0*64 + 4*8 + 0 = 32, a space.
        if (s[i] == '\\' && i + 3 < s.size()) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct CgroupMount {
    std::string root, point;  // the hierarchy's folder mounted, and where
};

bool has_option(const std::string& list, const std::string& name) {
    std::istringstream in(list);
    for (std::string o; std::getline(in, o, ',');)
        if (o == name) return true;
    return false;
}

// The cgroup2 mount and the cgroup v1 mount of the controller v1_controller.
void find_mounts(const std::string& mountinfo, const char* v1_controller, std::vector<CgroupMount>& v2,
                 std::vector<CgroupMount>& v1) {
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        // id parent major:minor root point options [optional...] - type source super-options
        std::istringstream in(line);
        std::vector<std::string> f;
        for (std::string w; in >> w;) f.push_back(w);
        // Fields 0 to 5 are fixed, so the search for the "-" that ends the optional fields starts
        // at index 6.
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (f.size() < 5 || dash + 1 >= f.size()) continue;
        const std::string& type = f[dash + 1];
        // Super-options is the third field after the dash, for example "rw,memory" for a v1 memory
        // mount.
        const std::string super = dash + 3 < f.size() ? f[dash + 3] : "";
        const CgroupMount m{unescape(f[3]), unescape(f[4])};
        if (type == "cgroup2") v2.push_back(m);
        else if (type == "cgroup" && v1_controller && has_option(super, v1_controller)) v1.push_back(m);
    }
}

// The texts of `file` of the cgroup at `path` (as /proc/self/cgroup names
// it) and of each of its ancestors inside the mount, added to texts.
void texts_along(const std::filesystem::path& root, const CgroupMount& m, const std::string& path, const char* file,
                 std::vector<std::string>& texts) {
    std::string rel;
    // With mount root "/a", the path "/a/b" gives rel "/b", while "/ab" is not taken, because the
    // character after the root must be '/'.
    if (m.root == "/") rel = path;
    else if (path.compare(0, m.root.size(), m.root) == 0 && (path.size() == m.root.size() || path[m.root.size()] == '/'))
        rel = path.substr(m.root.size());
    // Otherwise (or for a path that climbs out with "..") the cgroup lies
    // outside the mounted part, as another namespace sees it: only the
    // mount's own folder is there to read.
    std::vector<std::filesystem::path> dirs{std::filesystem::path(m.point).relative_path()};
    // For point /sys/fs/cgroup and rel /a/b this gives sys/fs/cgroup, sys/fs/cgroup/a and
    // sys/fs/cgroup/a/b, so every ancestor's limit is read.
    for (const std::filesystem::path& part : std::filesystem::path(rel).relative_path().lexically_normal()) {
        if (part == "..") {
            dirs.resize(1);
            break;
        }
        if (!part.empty() && part != ".") dirs.push_back(dirs.back() / part);
    }
    for (const std::filesystem::path& dir : dirs) {
        std::string text;
        // A level without the file, such as the v2 root that has no memory.max, is skipped.
        if (read_text(root / dir / file, text)) texts.push_back(std::move(text));
    }
}

std::string amount(std::uint64_t bytes) {
    char text[48];
    const double b = static_cast<double>(bytes);
    // At 1 GiB or more one decimal is shown, so 1610612736 bytes reads "1.5 GiB"; smaller amounts
    // are shown as whole MiB.
    if (bytes >= (std::uint64_t{1} << 30)) std::snprintf(text, sizeof text, "%.1f GiB", b / (1u << 30));
    else std::snprintf(text, sizeof text, "%.0f MiB", b / (1u << 20));
    return text;
}

// What the process already uses (a /proc/self/status field, in kB).
std::uint64_t in_use(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::string key = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024;
    return 0;
}

std::size_t& override_limit() {
    static std::size_t value = 0;
    return value;
}

// The working form of 12 bytes a pixel, held 16 times, gives 192 bytes.
constexpr std::uint64_t bytes_per_pixel = 16 * 12;

// The limit in pixels, and what bounds it, as the refusal says it.
std::uint64_t pixel_limit(std::string& why) {
    why = "can be held";
    if (override_limit()) return override_limit();
    const MemoryLimit m = usable_memory();
    // With no memory figure known, the limit is a fixed 2^27 = 134217728 pixels.
    if (!m.known) return std::uint64_t{1} << 27;
    why = "fit in the memory this process may use (" + m.what + ")";
    // For example, 8 GiB / 192 gives 44739242 pixels.
    return m.bytes / bytes_per_pixel;
}

}  // namespace

std::vector<std::string> cgroup_file_texts(const std::filesystem::path& root, const char* v2_file,
                                           const char* v1_controller, const char* v1_file) {
    std::vector<std::string> texts;
    std::string groups, mountinfo;
    if (!read_text(root / "proc/self/cgroup", groups)) return texts;
    std::vector<CgroupMount> v2, v1;
    // Without mountinfo, the usual mount points under /sys/fs/cgroup are assumed, each mounted at
    // its own root.
    if (read_text(root / "proc/self/mountinfo", mountinfo)) find_mounts(mountinfo, v1_controller, v2, v1);
    else if (v1_controller) v2 = {{"/", "/sys/fs/cgroup"}}, v1 = {{"/", std::string("/sys/fs/cgroup/") + v1_controller}};
    else v2 = {{"/", "/sys/fs/cgroup"}};
    std::istringstream lines(groups);
    for (std::string line; std::getline(lines, line);) {
        // hierarchy-id:controllers:path
        const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        // The v2 line is "0::path"; v1 lines list their controllers between the colons.
        if (id == "0" && controllers.empty())
            for (const CgroupMount& m : v2) texts_along(root, m, path, v2_file, texts);
        else if (v1_controller && has_option(controllers, v1_controller))
            for (const CgroupMount& m : v1) texts_along(root, m, path, v1_file, texts);
    }
    return texts;
}

std::optional<std::uint64_t> cgroup_memory_limit(const std::filesystem::path& root) {
    std::optional<std::uint64_t> least;
    for (const std::string& text : cgroup_file_texts(root, "memory.max", "memory", "memory.limit_in_bytes")) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        // Text such as "max" yields no digits, so end equals the start and the entry is skipped;
        // the smallest value over all levels wins.
        if (end != text.c_str() && (!least || v < *least)) least = v;  // "max" is no limit
    }
    return least;
}

MemoryLimit usable_memory() {
    MemoryLimit least;
    auto take = [&](std::uint64_t bytes, const std::string& what) {
        // Only a smaller figure replaces the current one, and `what` keeps the name of the limit
        // that won.
        if (!least.known || bytes < least.bytes) least = {true, bytes, what};
    };
    if (const std::uint64_t physical = physical_memory()) take(physical, "physical memory " + amount(physical));
    if (const auto cgroup = cgroup_memory_limit("/")) take(*cgroup, "cgroup limit " + amount(*cgroup));
    // Under a resource limit, only the room the process has not used yet.
    const struct {
        int resource;
        const char* field;
        const char* name;
    } rlimits[] = {{RLIMIT_AS, "VmSize", "address-space limit "}, {RLIMIT_DATA, "VmData", "data-size limit "}};
    for (const auto& r : rlimits) {
        rlimit lim{};
        // An rlimit that is unlimited, or one that cannot be read, adds nothing.
        if (getrlimit(r.resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) continue;
        const std::uint64_t cap = lim.rlim_cur, used = in_use(r.field);
        // The room is the cap less current use, never below 0: a 4 GiB cap with 1 GiB of VmSize
        // leaves 3 GiB, while the message names the cap.
        take(cap > used ? cap - used : 0, r.name + amount(cap));
    }
    return least;
}

std::size_t image_pixel_limit() {
    std::string why;
    return static_cast<std::size_t>(pixel_limit(why));
}

void set_image_pixel_limit(std::size_t pixels) { override_limit() = pixels; }

void check_pixel_limit(const std::string& path, std::uint64_t rows, std::uint64_t cols) {
    // An image with no rows or no columns is never refused.
    if (rows == 0 || cols == 0) return;
    std::string why;
    const std::uint64_t max = pixel_limit(why);
    // Dividing avoids overflowing rows * cols: with max 1000 and cols 30, max / cols is 33, so 34
    // rows (1020 pixels) are refused and 33 rows (990) pass.
    if (rows > max / cols)
        throw LoadError(path + ": image too large for memory: " + std::to_string(cols) + " x " + std::to_string(rows) +
                        " pixels, at most " + std::to_string(max) + " " + why);
}

}  // namespace skyloom
