// Evidence containers (EWF, VMDK, VHD, VHDX, qcow2): recognised by their
// first and last bytes, read through the format's library as a byte source.
#pragma once

#include "storage/byte_source.h"
#include "storage/file_source.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ks {

enum class ContainerFormat : std::uint8_t { Raw, Ewf, Vmdk, Vhd, Vhdx, Qcow };

// What the file's content says it is; Raw for anything not recognised.
ContainerFormat sniffContainer(const ByteSource &file);
// "EWF", "VMDK", "VHD", "VHDX", "QCOW"; empty for Raw.
const char *containerName(ContainerFormat format);
// False when the library for the format was not built in.
bool containerSupported(ContainerFormat format);

// A digest the container stores for its media, as lowercase hexadecimal.
struct StoredHash {
    std::string name; // "MD5", "SHA1"
    std::string hex;
};

class ContainerSource : public ByteSource {
public:
    // The format with its variant, for display: "VMDK streamOptimized".
    virtual std::string format() const = 0;
    virtual std::vector<StoredHash> storedHashes() const { return {}; }
    // Byte ranges (offset, length) whose stored checksums failed during the
    // reads made so far.
    virtual std::vector<std::pair<std::int64_t, std::int64_t>> damagedRanges() const { return {}; }
};

// Opens path as the given container (segments, extents and parents are found
// next to it); nullptr with the reason, naming any missing file, in why.
std::shared_ptr<const ContainerSource> openContainer(const std::string &path, ContainerFormat format,
                                                     std::string *why);

using ContainerOpener =
    std::function<std::shared_ptr<const ContainerSource>(const std::string &path, ContainerFormat format, std::string *why)>;

// The bytes of a file as its content says: a container through open, anything
// else the file itself. nullptr with why when it cannot be opened.
std::shared_ptr<const ByteSource> openByContent(const std::string &path, std::string *why,
                                                const ContainerOpener &open = openContainer);

namespace containers {

// One wrapper per library, in storage/containers/{ewf,vmdk,vhdi,qcow}.cpp.
std::shared_ptr<const ContainerSource> openEwf(const std::string &path, std::string *why);
std::shared_ptr<const ContainerSource> openVmdk(const std::string &path, std::string *why);
std::shared_ptr<const ContainerSource> openVhdi(const std::string &path, std::string *why);
std::shared_ptr<const ContainerSource> openQcow(const std::string &path, std::string *why);
// A hosted sparse VMDK (with its split extents and parents) read by our own
// code (storage/containers/vmdk_sparse.cpp); nullptr with why empty when any
// file of it is of a kind left to libvmdk.
std::shared_ptr<const ContainerSource> openVmdkSparse(const std::string &path, std::string *why);
// A qcow2 image without compressed clusters or unusual features read by our
// own code (storage/containers/qcow2_plain.cpp), backing files by their
// content; nullptr with why empty when it is left to libqcow.
std::shared_ptr<const ContainerSource> openQcow2Plain(const std::string &path, std::string *why);
// A dynamic VHD read by our own code (storage/containers/vhd_dynamic.cpp);
// nullptr with why empty when the file is another kind of VHD.
std::shared_ptr<const ContainerSource> openVhdDynamic(const std::string &path, std::string *why);

// Where a parent or backing file named inside a container is: the name as
// written (relative names from the container's folder), else its last part
// beside the container. Empty when neither exists; tried lists both.
std::string findBeside(const std::string &container, const std::string &name, std::string *tried);

// Parents deeper than this are refused, so a chain that loops ends.
constexpr int kMaxParents = 16;

// Reads out in pieces a library accepts; read(buffer, size, offset, why)
// returns the count or -1.
template <class Read>
ReadResult readInPieces(std::span<std::byte> out, std::int64_t offset, const std::string &name, Read &&read) {
    constexpr std::size_t kPiece = 64u << 20;
    ReadResult result;
    while (result.bytes < out.size()) {
        const std::size_t want = std::min(kPiece, out.size() - result.bytes);
        const std::int64_t at = offset + static_cast<std::int64_t>(result.bytes);
        std::string why;
        const std::int64_t got = read(out.data() + result.bytes, want, at, why);
        if (got < 0) {
            result.error = std::errc::io_error;
            result.why = name + ": read of " + std::to_string(want) + " bytes at " + std::to_string(at) +
                         " failed: " + why;
            return result;
        }
        result.bytes += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) < want)
            break;
    }
    return result;
}

// The text of a libyal error object, freed after: its messages on one line.
template <class Error, class Sprint, class Free>
std::string takeError(Error *&error, Sprint sprint, Free free) {
    if (!error)
        return "no reason given";
    char text[2048] = {};
    sprint(error, text, sizeof text);
    free(&error);
    std::string line(text);
    for (char &c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

} // namespace containers
} // namespace ks
