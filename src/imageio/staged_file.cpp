#include "staged_file.hpp"

#include "save.hpp"
#include "temporaries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

namespace skyloom {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& cause) { throw SaveError(path + ": " + cause); }

std::string errno_text(int err) { return std::strerror(err); }

std::string random_tag() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof alphabet) - 2);
    std::string s(8, ' ');
    for (char& c : s) c = alphabet[pick(rng)];
    return s;
}

// Best effort: makes the rename itself durable.
void sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

StagedFile::StagedFile(const std::string& target) {
    fs::path p(target);
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(p, ec))) {
        const fs::path resolved = fs::canonical(p, ec);
        if (!ec) p = resolved;  // a dangling link is replaced by the new file
    }
    const fs::file_status st = fs::status(p, ec);
    if (fs::exists(st) && !fs::is_regular_file(st)) fail(target, "exists and is not a regular file");

    target_ = p.string();
    dir_ = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    ext_ = p.extension().string();
    std::string stem = p.stem().string();
    if (stem.size() > 100) stem.resize(100);  // room for the tag within the name length limit
    prefix_ = (fs::path(dir_) / ("." + stem + ".skyloom-")).string();
}

StagedFile::~StagedFile() {
    if (committed_ || temp_.empty()) return;
    const auto held = temporaries::hold();
    ::unlink(temp_.c_str());
    temporaries::forget(temp_);
}

void StagedFile::create(const std::function<bool(const std::string&)>& try_create) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix_ + random_tag() + ext_;
        bool created = false;
        // A stop between creating the file and noting it would leave it behind.
        const auto held = temporaries::hold();
        try {
            created = try_create(name);
        } catch (const SaveError& e) {
            // Name the file the caller asked for, not the hidden temporary.
            const std::string what = e.what();
            if (what.compare(0, name.size() + 2, name + ": ") != 0) throw;
            fail(target_, what.substr(name.size() + 2));
        }
        if (created) {
            temp_ = name;
            temporaries::note(temp_);
            return;
        }
    }
    fail(target_, "cannot find a free temporary name in " + dir_);
}

bool StagedFile::create_exclusive(const std::string& name) {
    // 0666 lets the umask decide, as for any new file.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        fail(name, "cannot create: " + errno_text(errno));
    }
    ::close(fd);
    return true;
}

void StagedFile::commit() {
    const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(temp_, "cannot reopen: " + errno_text(errno));
    const int synced = ::fsync(fd);
    const int sync_err = errno;
    struct stat old {};
    if (::stat(target_.c_str(), &old) == 0) {
        // Owner and group where this process may set them (root, or a group
        // of its own); otherwise the new file stays this process's. Ownership
        // first, since a change of owner can clear permission bits.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        ::fchmod(fd, old.st_mode & 0777);
    }
    ::close(fd);
    if (synced != 0) fail(temp_, "cannot flush to disk: " + errno_text(sync_err));

    {
        const auto held = temporaries::hold();
        if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(target_, "cannot replace: " + errno_text(errno));
        committed_ = true;
        temporaries::forget(temp_);
    }
    sync_directory(dir_);
}

}  // namespace skyloom
