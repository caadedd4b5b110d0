#include "disk_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace ks::build::disk {

void put16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t *p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t crc32(const std::uint8_t *data, std::size_t n) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void copyBytes(const std::vector<std::uint8_t> &data, std::uint64_t offset, std::uint8_t *out, std::size_t n) {
    std::memset(out, 0, n);
    if (offset < data.size())
        std::memcpy(out, data.data() + offset, std::min<std::uint64_t>(n, data.size() - offset));
}

void nodeBytes(const Node &node, std::uint64_t offset, std::uint8_t *out, std::size_t n) {
    if (node.content) {
        node.content(offset, out, n);
        return;
    }
    for (std::size_t i = 0; i < n; ++i)
        out[i] = patternByte(offset + i, node.seed);
}

void putUuid(std::uint8_t *p, std::uint32_t lo, std::uint32_t hi, std::uint16_t random, std::uint64_t mac) {
    put32(p, lo);
    put32(p + 4, hi);
    put16(p + 8, random);
    for (int i = 0; i < 6; ++i)
        p[10 + i] = static_cast<std::uint8_t>(mac >> (8 * (5 - i)));
}

ImageFile::ImageFile(const std::string &path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::runtime_error("cannot create " + path);
}

ImageFile::~ImageFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

void ImageFile::write(std::uint64_t at, const void *bytes, std::size_t n) {
    const auto *p = static_cast<const std::uint8_t *>(bytes);
    while (n > 0) {
        ssize_t done = ::pwrite(fd_, p, n, static_cast<off_t>(at));
        if (done <= 0)
            throw std::runtime_error("image write failed");
        p += done;
        at += static_cast<std::uint64_t>(done);
        n -= static_cast<std::size_t>(done);
    }
}

void ImageFile::resize(std::uint64_t size) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0)
        throw std::runtime_error("cannot size the image");
}

void writeGpt(ImageFile &out, std::uint64_t imageSize, const GptPartition &partition) {
    const std::uint64_t sectors = imageSize / 512;
    std::array<std::uint8_t, 512> mbr{};
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    mbr[446 + 4] = 0xEE;
    put32(&mbr[446 + 8], 1);
    put32(&mbr[446 + 12], static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors - 1, 0xFFFFFFFF)));
    out.write(0, mbr.data(), mbr.size());

    std::vector<std::uint8_t> entries(128 * 128, 0);
    // AA31E02A-400F-11DB-9590-000C2911D1B8, the VMFS datastore partition type.
    const std::uint8_t typeGuid[16] = {0x2A, 0xE0, 0x31, 0xAA, 0x0F, 0x40, 0xDB, 0x11,
                                       0x95, 0x90, 0x00, 0x0C, 0x29, 0x11, 0xD1, 0xB8};
    std::memcpy(&entries[0], typeGuid, 16);
    for (int i = 0; i < 16; ++i)
        entries[16 + i] = static_cast<std::uint8_t>(partition.partitionGuidFirst + i);
    put64(&entries[32], partition.start / 512);
    put64(&entries[40], (partition.start + partition.size) / 512 - 1);
    for (int i = 0; partition.label[i] && i < 36; ++i)
        put16(&entries[56 + 2 * i], static_cast<std::uint16_t>(partition.label[i]));
    const std::uint32_t entriesCrc = crc32(entries.data(), entries.size());

    auto header = [&](std::uint64_t self, std::uint64_t other, std::uint64_t entriesLba) {
        std::array<std::uint8_t, 512> h{};
        std::memcpy(&h[0], "EFI PART", 8);
        put32(&h[8], 0x00010000);
        put32(&h[12], 92);
        put64(&h[24], self);
        put64(&h[32], other);
        put64(&h[40], 34);
        put64(&h[48], sectors - 34);
        for (int i = 0; i < 16; ++i)
            h[56 + i] = static_cast<std::uint8_t>(partition.diskGuidFirst + i);
        put64(&h[72], entriesLba);
        put32(&h[80], 128);
        put32(&h[84], 128);
        put32(&h[88], entriesCrc);
        put32(&h[16], crc32(h.data(), 92));
        return h;
    };
    const auto primary = header(1, sectors - 1, 2);
    const auto backup = header(sectors - 1, 1, sectors - 33);
    out.write(512, primary.data(), 512);
    out.write(2 * 512, entries.data(), entries.size());
    out.write((sectors - 33) * 512, entries.data(), entries.size());
    out.write((sectors - 1) * 512, backup.data(), 512);
}

std::vector<BuiltExtent> planExtents(const std::vector<std::string> &paths, std::vector<std::uint32_t> requested,
                                     std::uint64_t needed, Container container, bool interleave) {
    if (requested.empty())
        requested.push_back(static_cast<std::uint32_t>(needed));
    std::uint64_t given = 0;
    for (std::uint32_t n : requested) {
        if (n == 0)
            throw std::runtime_error("an extent needs at least one segment");
        given += n;
    }
    if (given < needed)
        throw std::runtime_error("the extents hold fewer segments than the data needs");
    if (paths.size() != requested.size())
        throw std::runtime_error("one image path per extent");
    std::vector<BuiltExtent> extents;
    for (std::size_t e = 0; e < requested.size(); ++e) {
        BuiltExtent x;
        x.path = paths[e];
        x.partitionStart = container == Container::Standalone ? 0 : kMiB;
        x.partitionSize = kDataOffset + std::uint64_t{requested[e]} * kSegment;
        x.imageSize = x.partitionStart + x.partitionSize + (container == Container::Gpt ? 33 * 512 : 0);
        extents.push_back(x);
    }
    std::uint32_t segment = 0;
    if (interleave) {
        for (bool placed = true; placed;) {
            placed = false;
            for (std::size_t e = 0; e < extents.size(); ++e)
                if (extents[e].segments.size() < requested[e]) {
                    extents[e].segments.push_back(segment++);
                    placed = true;
                }
        }
    } else {
        for (std::size_t e = 0; e < extents.size(); ++e)
            for (std::uint32_t i = 0; i < requested[e]; ++i)
                extents[e].segments.push_back(segment++);
    }
    for (BuiltExtent &x : extents) {
        x.firstSegment = *std::min_element(x.segments.begin(), x.segments.end());
        x.lastSegment = *std::max_element(x.segments.begin(), x.segments.end());
    }
    return extents;
}

std::uint64_t segmentsOf(const std::vector<BuiltExtent> &extents) {
    std::uint64_t n = 0;
    for (const BuiltExtent &x : extents)
        n += x.segments.size();
    return n;
}

std::pair<std::size_t, std::uint64_t> locate(const std::vector<BuiltExtent> &extents, std::uint64_t logical) {
    const std::uint64_t segment = logical / kSegment;
    for (std::size_t e = 0; e < extents.size(); ++e) {
        const BuiltExtent &x = extents[e];
        auto at = std::find(x.segments.begin(), x.segments.end(), segment);
        if (at != x.segments.end())
            return {e, x.partitionStart + kDataOffset + static_cast<std::uint64_t>(at - x.segments.begin()) * kSegment +
                           logical % kSegment};
    }
    throw std::runtime_error("volume offset past the last extent");
}

ExtentImages::ExtentImages(const std::vector<BuiltExtent> &extents) : extents_(extents) {
    for (const BuiltExtent &x : extents) {
        files_.push_back(std::make_unique<ImageFile>(x.path));
        files_.back()->resize(x.imageSize);
    }
}

// A piece never crosses a segment end, so it lies in one extent.
void ExtentImages::write(std::uint64_t logical, const std::uint8_t *bytes, std::size_t n, bool skipZeros) {
    while (n > 0) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, kSegment - logical % kSegment));
        const auto [e, at] = locate(extents_, logical);
        if (!skipZeros) {
            files_[e]->write(at, bytes, piece);
        } else {
            for (std::size_t done = 0; done < piece;) {
                const std::size_t len = std::min<std::size_t>(piece - done, 65536 - (at + done) % 65536);
                if (std::any_of(bytes + done, bytes + done + len, [](std::uint8_t b) { return b != 0; }))
                    files_[e]->write(at + done, bytes + done, len);
                done += len;
            }
        }
        logical += piece;
        bytes += piece;
        n -= piece;
    }
}

std::vector<std::uint8_t> lvmHeader(const LvmLayout &layout, const LvmVolume &volume, const BuiltExtent &x) {
    const auto pes = static_cast<std::uint32_t>(x.segments.size());
    std::vector<std::uint8_t> h(layout.table + 128 * std::size_t{pes}, 0);
    put32(&h[0x00], 0xC001D00D);
    put32(&h[0x04], layout.version);
    put32(&h[0x5A], 512);
    put64(&h[0x5E], x.partitionSize);
    put32(&h[0x66], 1);
    put32(&h[0x6A], pes);
    put32(&h[0x6E], pes - 1);
    put64(&h[0x72], 1);
    put64(&h[0x7A], kDataOffset);
    std::memcpy(&h[0x82], volume.deviceUuid, 16);
    put32(&h[0xBE], 1);
    std::uint8_t *v = &h[layout.volume];
    put64(&v[0x00], volume.logicalSize);
    put64(&v[0x08], volume.segments + volume.extents);
    put32(&v[0x10], 1);
    std::memcpy(&v[0x14], volume.uuidText.data(), std::min<std::size_t>(volume.uuidText.size(), 64));
    std::memcpy(&v[0x54], volume.uuid, 16);
    put64(&v[0x68], 1700000000000000ull);
    put32(&v[0x74], pes);
    put64(&v[0x78], x.firstSegment);
    put64(&v[0x80], x.lastSegment);
    put64(&v[0x88], 1700000000000000ull);
    put32(&v[0x90], static_cast<std::uint32_t>(volume.extents));
    put32(&v[0x110], static_cast<std::uint32_t>(volume.segments));
    // The first extent names every device of the volume.
    if (x.firstSegment == 0)
        for (std::size_t i = 0; i < volume.extents; ++i) {
            const std::string name = "keelstone-extent-" + std::to_string(i);
            std::memcpy(&h[layout.names + 256 * i], name.data(), name.size());
        }
    for (std::uint32_t i = 0; i < pes; ++i) {
        h[layout.bitmap + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        std::uint8_t *pe = &h[layout.table + 128 * std::size_t{i}];
        pe[0] = 1;
        put32(&pe[0x01], x.segments[i]);
        put64(&pe[0x09], kDataOffset + std::uint64_t{i} * kSegment);
        put64(&pe[0x11], std::uint64_t{x.segments[i]} * kSegment);
        put64(&pe[0x19], kSegment);
        put32(&pe[0x21], 1);
    }
    return h;
}

} // namespace ks::build::disk
