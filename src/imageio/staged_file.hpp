#pragma once

#include <functional>
#include <string>

namespace skyloom {

// A temporary file beside the target of a save. commit() renames it over the
// target; until then the target is untouched, and an uncommitted temporary is
// removed when the object dies. Failures throw SaveError.
class StagedFile {
public:
    // Follows a symlink at target, so that the file it points to is replaced
    // and the link kept. An existing target that is not a regular file is refused.
    explicit StagedFile(const std::string& target);
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Calls try_create with fresh names until it reports that it created the
    // file (true); false means the name was taken. The names are hidden
    // (leading dot), live in the target's directory and keep its extension,
    // which is how an encoder that goes by the name picks the format.
    void create(const std::function<bool(const std::string&)>& try_create);

    // Creates name exclusively, as a create() callback: true when created,
    // false when it exists, SaveError otherwise.
    static bool create_exclusive(const std::string& name);

    const std::string& path() const { return temp_; }
    const std::string& target() const { return target_; }

    // Flushes the temporary to disk, gives it the permissions, and where
    // permitted the owner and group, of the file it replaces (a new file
    // keeps those it was created with) and renames it over the target.
    void commit();

private:
    std::string target_;
    std::string dir_;
    std::string prefix_;
    std::string ext_;
    std::string temp_;
    bool committed_ = false;
};

}  // namespace skyloom
