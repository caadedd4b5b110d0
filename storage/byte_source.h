// The bytes of a device behind one interface. Files, containers and buffers
// implement it here; layers above may implement it too (a file inside a
// datastore), and storage/ reads them all the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace ks {

struct ReadResult {
    std::size_t bytes = 0; // placed from the start of the buffer
    std::errc error{};     // set when the read stopped short for a reason other than the end
    std::string why;       // what went wrong, for the log; empty when error is not set
    bool ok() const { return error == std::errc{}; }
};

// Opened by the constructor (or a factory), closed by the destructor.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::int64_t size() const = 0;
    virtual std::uint32_t sectorSize() const { return 512; }
    // Positional and const, so several threads may read at once. A read that
    // runs past size() is short without error; one that starts there reads
    // nothing.
    virtual ReadResult readAt(std::span<std::byte> out, std::int64_t offset) const = 0;
    // Consecutive bytes from offset into the pieces in turn, as one readAt of
    // their joined length would give them: the count placed, short at the
    // end or where a read failed. A source that can do it in fewer calls (a
    // file: one scattered system call) does it its own way.
    virtual ReadResult readScattered(std::span<const std::span<std::byte>> pieces, std::int64_t offset) const;
    // What the source is, for log lines ("EWF /cases/a.E01").
    virtual std::string describe() const = 0;
    // Every file the source reads (segments, extents, parents), so that no
    // output is ever written over one of them.
    virtual std::vector<std::string> files() const { return {}; }
};

// The door: refuses an empty buffer, a negative offset and an end that
// overflows, clips the request to the size, then asks the source.
ReadResult readChecked(const ByteSource &source, std::span<std::byte> out, std::int64_t offset);

} // namespace ks
