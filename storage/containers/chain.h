// A disk that reads through a chain of parents: VMDK child disks, VHD
// differencing disks and qcow2 backing files. Their libraries open one file
// per link and join the links with a set-parent call, so one piece of code
// finds, opens and holds the chain, and one source reads it.
//
// A library is described by a struct Lib naming its types and functions:
//   Raw, Error                  the handle and error types
//   kParent, kParents, kRead    "parent" / "parent disks" for messages; the read-only open flag
//   initialize, openFile, close, release, errorSprint, errorFree,
//   setParent, read, mediaSize  the library's functions of those jobs
//   inspect(path, raw, Link &, why)  what one opened file says (false with why)
//   sectorSize(raw)
//   checkRead(raw, offset, n, why)  optional: false (why set) refuses a read before the library sees it
#pragma once

#include "storage/containers/container.h"

#include <fmt/format.h>
#include <limits>
#include <mutex>
#include <optional>

namespace ks::containers {

// What opening one file of a chain learns: the format with its variant, the
// other files it reads (extents), and the parent's name as the file writes
// it when it has one.
struct Link {
    std::string format;
    std::vector<std::string> files;
    std::optional<std::string> parentName;
};

template <class Lib>
std::string libraryError(typename Lib::Error *&error) {
    return takeError(error, Lib::errorSprint, Lib::errorFree);
}

template <class Lib>
struct Close {
    void operator()(typename Lib::Raw *raw) const {
        Lib::close(raw, nullptr);
        Lib::release(&raw, nullptr);
    }
};
template <class Lib>
using LibraryHandle = std::unique_ptr<typename Lib::Raw, Close<Lib>>;

// An open disk and the parents it reads through; the parents are declared
// first and released last, nearest first.
template <class Lib>
struct Chain {
    std::vector<LibraryHandle<Lib>> parents; // farthest first
    LibraryHandle<Lib> handle;
    std::string format;
    std::vector<std::string> files; // every file of the chain
    Chain() = default;
    Chain(Chain &&) = default;
    Chain &operator=(Chain &&) = default;
    ~Chain() {
        handle.reset();
        while (!parents.empty())
            parents.pop_back();
    }
};

template <class Lib>
bool openChain(const std::string &path, int depth, Chain<Lib> &chain, std::string &why) {
    if (depth > kMaxParents) {
        why = fmt::format("{}: more than {} {}", path, kMaxParents, Lib::kParents);
        return false;
    }
    typename Lib::Error *error = nullptr;
    typename Lib::Raw *raw = nullptr;
    if (Lib::initialize(&raw, &error) != 1) {
        why = fmt::format("{}: {}", path, libraryError<Lib>(error));
        return false;
    }
    LibraryHandle<Lib> handle(raw);
    if (Lib::openFile(handle.get(), path.c_str(), Lib::kRead, &error) != 1) {
        why = fmt::format("{}: {}", path, libraryError<Lib>(error));
        return false;
    }
    Link link;
    if (!Lib::inspect(path, handle.get(), link, why))
        return false;
    chain.format = link.format;
    chain.files.push_back(path);
    chain.files.insert(chain.files.end(), link.files.begin(), link.files.end());
    if (link.parentName) {
        std::string tried;
        const std::string parentPath = findBeside(path, *link.parentName, &tried);
        if (parentPath.empty()) {
            why = fmt::format("{}: {} {} is missing (looked for {})", path, Lib::kParent, *link.parentName, tried);
            return false;
        }
        Chain<Lib> parent;
        if (!openChain(parentPath, depth + 1, parent, why))
            return false;
        // A parent shorter than the disk above it: libqcow (20210419) loops
        // for ever on a read past the parent's end (it gets 0 bytes and asks
        // again); for the other formats a parent must be as long as its child.
        std::uint64_t own = 0, theirs = 0;
        if (Lib::mediaSize(handle.get(), &own, nullptr) == 1 && Lib::mediaSize(parent.handle.get(), &theirs, nullptr) == 1 &&
            theirs < own) {
            why = fmt::format("{}: {} {} holds {} bytes, fewer than the {} of the disk above it; such a chain is not read",
                              path, Lib::kParent, parentPath, theirs, own);
            return false;
        }
        if (Lib::setParent(handle.get(), parent.handle.get(), &error) != 1) {
            why = fmt::format("{}: {} {} does not fit: {}", path, Lib::kParent, parentPath, libraryError<Lib>(error));
            return false;
        }
        for (auto &h : parent.parents)
            chain.parents.push_back(std::move(h));
        chain.files.insert(chain.files.end(), parent.files.begin(), parent.files.end());
        chain.parents.push_back(std::move(parent.handle));
    }
    chain.handle = std::move(handle);
    return true;
}

template <class Lib>
class ChainSource : public ContainerSource {
public:
    ChainSource(Chain<Lib> chain, std::string path, std::int64_t size, std::uint32_t sectorBytes)
        : chain_(std::move(chain)), path_(std::move(path)), size_(size), sectorBytes_(sectorBytes) {}
    std::int64_t size() const override { return size_; }
    std::uint32_t sectorSize() const override { return sectorBytes_; }
    std::string describe() const override { return chain_.format + " " + path_; }
    std::string format() const override { return chain_.format; }
    std::vector<std::string> files() const override { return chain_.files; }
    ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const override {
        std::lock_guard lock(mutex_);
        return readInPieces(out, offset, describe(), [&](std::byte *to, std::size_t n, std::int64_t at, std::string &why) {
            // A library may refuse a read before it starts (checkRead, when it has one).
            if constexpr (requires { Lib::checkRead(chain_.handle.get(), std::uint64_t{}, std::uint64_t{}, why); })
                if (!Lib::checkRead(chain_.handle.get(), static_cast<std::uint64_t>(at), n, why))
                    return std::int64_t{-1};
            typename Lib::Error *error = nullptr;
            const auto got = static_cast<std::int64_t>(Lib::read(chain_.handle.get(), to, n, at, &error));
            if (got < 0)
                why = libraryError<Lib>(error);
            return got;
        });
    }

private:
    mutable std::mutex mutex_; // a library handle takes one read at a time
    Chain<Lib> chain_;
    std::string path_;
    std::int64_t size_;
    std::uint32_t sectorBytes_;
};

template <class Lib>
std::shared_ptr<const ContainerSource> openChained(const std::string &path, std::string *why) {
    Chain<Lib> chain;
    std::string reason;
    if (!openChain(path, 0, chain, reason)) {
        if (why)
            *why = reason;
        return nullptr;
    }
    std::uint64_t media = 0;
    typename Lib::Error *error = nullptr;
    if (Lib::mediaSize(chain.handle.get(), &media, &error) != 1 ||
        media > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        if (why)
            *why = fmt::format("{}: media size unknown: {}", path, libraryError<Lib>(error));
        return nullptr;
    }
    const std::uint32_t sectorBytes = Lib::sectorSize(chain.handle.get());
    return std::make_shared<ChainSource<Lib>>(std::move(chain), path, static_cast<std::int64_t>(media), sectorBytes);
}

} // namespace ks::containers
