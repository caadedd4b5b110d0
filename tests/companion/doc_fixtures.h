// Builders for the small documents the Papyrid tests write: compound files
// with a chosen directory sector and entry names, zip archives with chosen
// members, and bare local file headers placed at a chosen byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace papyrid::fixtures {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::size_t at, std::uint16_t v)
{
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = std::uint8_t(v);
    b[at + 1] = std::uint8_t(v >> 8);
}

inline void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    put16(b, at, std::uint16_t(v));
    put16(b, at + 2, std::uint16_t(v >> 16));
}

inline void putAscii(Bytes& b, std::size_t at, const std::string& s)
{
    if (b.size() < at + s.size()) b.resize(at + s.size());
    for (std::size_t i = 0; i < s.size(); ++i) b[at + i] = std::uint8_t(s[i]);
}

// A compound file with 512-byte sectors whose header names `dirSector` as
// the first directory sector; `entries` are the directory entry names in
// order (root entry included when the case wants it). The directory may hold
// more than eight entries; it spills into the following sector.
struct Compound {
    std::uint32_t dirSector = 1;
    std::vector<std::string> entries;
};

inline Bytes compoundFile(const Compound& c)
{
    Bytes b(512, 0);
    const std::uint8_t magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    for (int i = 0; i < 8; ++i) b[i] = magic[i];
    put16(b, 24, 0x003E);   // minor version
    put16(b, 26, 3);        // major version: 512-byte sectors
    put16(b, 28, 0xFFFE);   // byte order mark
    put16(b, 30, 9);        // sector shift
    put16(b, 32, 6);        // mini sector shift
    put32(b, 44, 1);        // FAT sectors
    put32(b, 48, c.dirSector);
    put32(b, 60, 0xFFFFFFFE);  // no mini FAT
    put32(b, 68, 0xFFFFFFFE);  // no DIFAT chain

    // No entries: the header alone, naming a directory the file does not hold.
    const std::size_t dirAt = (std::size_t(c.dirSector) + 1) * 512;
    if (!c.entries.empty())
        b.resize(dirAt, 0);
    for (std::size_t e = 0; e < c.entries.size(); ++e) {
        const std::size_t at = dirAt + e * 128;
        b.resize(at + 128, 0);
        const std::string& name = c.entries[e];
        for (std::size_t i = 0; i < name.size() && i < 31; ++i) put16(b, at + 2 * i, std::uint8_t(name[i]));
        put16(b, at + 64, std::uint16_t((name.size() + 1) * 2));
        b[at + 66] = e == 0 ? 5 : 2;  // root storage, then streams
    }
    b.resize((b.size() + 511) / 512 * 512, 0);
    return b;
}

struct ZipMember {
    std::string name;
    std::size_t size;  // stored bytes of content
};

// A stored (uncompressed) zip archive: local headers with their content, a
// central directory and the end record. `headerOffsets` receives where each
// local header starts.
inline Bytes zipFile(const std::vector<ZipMember>& members, std::vector<std::size_t>* headerOffsets = nullptr)
{
    Bytes b;
    std::vector<std::size_t> offsets;
    for (const ZipMember& m : members) {
        const std::size_t at = b.size();
        offsets.push_back(at);
        put32(b, at, 0x04034B50);
        put16(b, at + 4, 20);
        put32(b, at + 18, std::uint32_t(m.size));
        put32(b, at + 22, std::uint32_t(m.size));
        put16(b, at + 26, std::uint16_t(m.name.size()));
        put16(b, at + 28, 0);
        putAscii(b, at + 30, m.name);
        b.resize(b.size() + m.size, std::uint8_t('x'));
    }
    const std::size_t centralAt = b.size();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::size_t at = b.size();
        put32(b, at, 0x02014B50);
        put16(b, at + 4, 20);
        put16(b, at + 6, 20);
        put32(b, at + 20, std::uint32_t(members[i].size));
        put32(b, at + 24, std::uint32_t(members[i].size));
        put16(b, at + 28, std::uint16_t(members[i].name.size()));
        put32(b, at + 42, std::uint32_t(offsets[i]));
        putAscii(b, at + 46, members[i].name);
    }
    const std::size_t endAt = b.size();
    put32(b, endAt, 0x06054B50);
    put16(b, endAt + 8, std::uint16_t(members.size()));
    put16(b, endAt + 10, std::uint16_t(members.size()));
    put32(b, endAt + 12, std::uint32_t(endAt - centralAt));
    put32(b, endAt + 16, std::uint32_t(centralAt));
    put16(b, endAt + 20, 0);
    if (headerOffsets) *headerOffsets = offsets;
    return b;
}

// The usual members of a zipped XML document: the content types and the
// relations come first, so the part folder's first header lies past byte 512.
inline Bytes officeZip(const std::string& partFolder)
{
    return zipFile({{"[Content_Types].xml", 1100}, {"_rels/.rels", 590}, {partFolder + "document.xml", 900}});
}

// `size` zero bytes with a bare local header signature at `pos` followed by
// `name` as the header's file name.
inline Bytes placedHeader(std::size_t size, std::size_t pos, const std::string& name)
{
    Bytes b(size, 0);
    put32(b, pos, 0x04034B50);
    put16(b, pos + 26, std::uint16_t(name.size()));
    putAscii(b, pos + 30, name);
    return b;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes wordDocument() { return compoundFile({1, {"Root Entry", "\x01" "CompObj", "WordDocument", "1Table"}}); }
inline Bytes workbook() { return compoundFile({1, {"Root Entry", "Workbook", "\x05" "SummaryInformation"}}); }

inline void writeFile(const std::filesystem::path& p, const Bytes& b)
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

inline Bytes readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder under the temporary directory, removed with everything in it.
class TempFolder {
public:
    TempFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/papyrid-test-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);  // removes links, never follows them
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace papyrid::fixtures
