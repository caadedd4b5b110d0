// The one door through which the program writes a file. Every output (scan
// information, RAID layouts, saved logs, free-space images and maps, Create
// VMDK targets, copied-out files) is opened here, so no output can ever be a
// source: a target that is, or resolves to, a file being read is refused, as
// is any device node, folder or other special file.
#pragma once

#include "base/log.h"
#include "storage/device.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace ks {

// The files the program reads. Paths are compared with a target by device
// and inode (links followed) when the target is opened.
class SourceSet {
public:
    SourceSet() = default;
    SourceSet(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    SourceSet(std::initializer_list<std::string> paths) : paths_(paths) {}
    void add(const std::string &path) {
        if (!path.empty())
            paths_.push_back(path);
    }
    void add(const SourceSet &other) {
        for (const std::string &path : other.paths_)
            add(path);
    }
    const std::vector<std::string> &paths() const { return paths_; }
    // The path of a source that is the file (device, inode); empty when none.
    std::string sourceOf(std::uint64_t device, std::uint64_t inode) const;

private:
    std::vector<std::string> paths_;
};

// Every path a device of the list reads: images, disks, RAID members and
// logical-volume extents.
SourceSet sourceSetOf(const DeviceList &devices);
// The paths one device reads (itself, its RAID members, its extents).
SourceSet sourceSetOf(const Device &device);

enum class OutputMode {
    New,     // the name must be free
    Replace, // an existing regular file is replaced (the user confirmed)
    Update,  // an existing regular file is written into, never truncated
};

enum class OutputStaging {
    Direct, // written in place (large outputs)
    Staged, // written under a temporary name in the same folder and renamed
            // onto the name by commit(), so a failed write leaves no half file
};

// An open output file. Moves, never copies; an output neither committed nor
// kept is removed when it was created here (a staged one always).
class Output {
public:
    Output() = default;
    ~Output();
    Output(Output &&other) noexcept;
    Output &operator=(Output &&other) noexcept;
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    // Why the last call failed (or why the file could not be opened).
    const std::string &error() const { return error_; }

    // Sequential write at the current position.
    bool write(const void *bytes, std::size_t n);
    // Positional write.
    bool writeAt(const void *bytes, std::size_t n, std::uint64_t offset);
    // Moves the current position on without writing (a hole in a new file).
    bool skip(std::uint64_t n);
    // Sets the file's length.
    bool resize(std::uint64_t size);
    // Sets the modification time (seconds since 1970); the access time stays.
    bool setModifyTime(std::uint32_t seconds);
    // Finishes the file under its name; false (file removed when staged or
    // new) when a write, the flush or the rename failed.
    bool commit();
    // Closes and removes what was written (a file that existed before and
    // was opened in Update mode stays).
    void discard();
    // Closes a direct output and renames it to a free "name.partial"; the
    // new path (the old one when no rename was possible).
    std::string keepAsPartial();

private:
    friend Output createOutput(const std::string &path, const SourceSet &sources, OutputMode mode,
                               OutputStaging staging);
    void closeFd();
    int fd_ = -1;
    std::string path_;      // the name the file has or gets
    std::string temporary_; // staged: the name it is written under
    bool created_ = false;  // the file did not exist before
    OutputMode mode_ = OutputMode::New; // staged: how commit() may rename
    SourceSet sources_;                 // staged: checked again at commit()
    std::string error_;
};

// Opens path for writing after the checks above; a refused or failed open
// gives an Output whose ok() is false and whose error() says why, e.g.
// "it is the source /img/a.img", "it is a block device", "it exists already".
Output createOutput(const std::string &path, const SourceSet &sources, OutputMode mode,
                    OutputStaging staging = OutputStaging::Direct);

// Why path may not be written (empty when it may): the checks of
// createOutput without opening anything.
std::string outputProblem(const std::string &path, const SourceSet &sources, OutputMode mode);

// Writes a small file whole through a staged output; false with why set.
bool writeSmallFile(const std::string &path, const std::string &bytes, const SourceSet &sources, OutputMode mode,
                    std::string *why = nullptr);

// Saves log rows (encodeLogFile) through writeSmallFile.
bool saveLogFile(const std::string &path, const std::vector<LogRow> &rows, const SourceSet &sources, OutputMode mode,
                 std::string *why = nullptr);

// True when the text is the refusal of an existing name in New mode.
bool isExistsRefusal(const std::string &why);

} // namespace ks
