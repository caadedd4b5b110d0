// The few file-system calls copy-out makes on the destination side. Sources
// are never written: these only create new files and folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace ks {

// A new file created exclusively: an existing name is never opened.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates folder/name, or folder/"stem (k)ext" for the first free k when
    // the name exists. False (with errorText set) when it cannot.
    bool create(const std::filesystem::path &folder, const std::string &name);
    bool write(const void *bytes, std::size_t n);
    // Sets the modification time and closes; false when either fails.
    bool finish(std::uint32_t modifyTime);
    // Closes and deletes the file.
    void discard();
    // Closes and renames the file to a free "name.partial"; the new path.
    std::filesystem::path keepAsPartial();

    const std::filesystem::path &path() const { return path_; }
    const std::string &errorText() const { return error_; }

private:
    int fd_ = -1;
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
