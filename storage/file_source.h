// A raw file or block device as a byte source, read with positional reads.
#pragma once

#include "storage/byte_source.h"
#include "storage/platform.h"

#include <memory>
#include <string>

namespace ks {

class FileSource : public ByteSource {
public:
    // Opens path read-only; nullptr, with the system's reason in why, when it
    // cannot be opened.
    static std::shared_ptr<FileSource> open(const std::string &path, std::string *why = nullptr);
    ~FileSource() override;
    FileSource(const FileSource &) = delete;
    FileSource &operator=(const FileSource &) = delete;

    std::int64_t size() const override { return size_; }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override;
    ReadResult readScattered(std::span<const std::span<std::byte>> pieces, std::int64_t offset) const override;
    std::string describe() const override { return path_; }
    std::vector<std::string> files() const override { return {path_}; }
    const std::string &path() const { return path_; }
    // Open for as long as the source lives.
    os::Handle handle() const { return handle_; }

private:
    FileSource(os::Handle handle, std::int64_t size, std::string path)
        : handle_(handle), size_(size), path_(std::move(path)) {}
    os::Handle handle_;
    std::int64_t size_;
    std::string path_;
};

} // namespace ks
