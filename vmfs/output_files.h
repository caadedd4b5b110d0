// The few file-system calls copy-out makes on the destination side. Sources
// are never written: these only create new files and folders.
#pragma once

#include "storage/output.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace ks {

// A new file created exclusively through the output door (createOutput): an
// existing name is never opened.
class OutputFile {
public:
    // Creates folder/name, or folder/"stem (k)ext" for the first free k when
    // the name exists. False (with errorText set) when it cannot.
    bool create(const std::filesystem::path &folder, const std::string &name);
    bool write(const void *bytes, std::size_t n) { return out_.write(bytes, n); }
    // Leaves n bytes unwritten (a hole) at the current position.
    bool skip(std::uint64_t n) { return out_.skip(n); }
    // Sets the length (after skipped bytes at the end), the modification
    // time and closes; false when any fails.
    bool finish(std::uint64_t size, std::uint32_t modifyTime);
    // Closes and deletes the file.
    void discard() { out_.discard(); }
    // Closes and renames the file to a free "name.partial"; the new path.
    std::filesystem::path keepAsPartial() { return path_ = out_.keepAsPartial(); }

    const std::filesystem::path &path() const { return path_; }
    const std::string &errorText() const { return error_.empty() ? out_.error() : error_; }

private:
    Output out_;
    std::filesystem::path path_;
    std::string error_;
};

// Creates a new folder as OutputFile::create names files; empty on failure
// (errorText set).
std::filesystem::path createFolder(const std::filesystem::path &parent, const std::string &name, std::string &errorText);

// Sets a folder's modification time.
bool setFolderTime(const std::filesystem::path &folder, std::uint32_t modifyTime);

// The k-th alternative of a name: "stem (k)ext".
std::string numberedName(const std::string &name, int k);

} // namespace ks
