/*
 * Walks the blocks of a GIF once, front to back, and rebuilds each picture as a file of its own.
 * Walker holds the read position and steps over variable-length blocks; splitGif decides which
 * blocks belong to a frame and copies their bytes behind the shared header. A frame is stored only
 * after its last sub-block has been passed, so a truncated one is dropped whole.
 */
#include "jobs/gif_frames.h"

#include <optional>

namespace ks::picture {

namespace {

class Walker {
public:
    Walker(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    std::size_t at = 0;

    // The first test matters because the subtraction is unsigned: a position past the end would
    // otherwise wrap to a huge remainder.
    bool has(std::size_t n) const { return at <= size_ && size_ - at >= n; }
    // Neither byte nor le16 checks bounds, so callers first ask has() for the highest offset they
    // read plus one.
    std::uint8_t byte(std::size_t offset) const { return data_[at + offset]; }
    unsigned le16(std::size_t offset) const { return unsigned(data_[at + offset]) | unsigned(data_[at + offset + 1]) << 8; }

    // A run of (length, bytes) sub-blocks ended by a zero length.
    bool skipSubBlocks() {
        while (true) {
            if (!has(1))
                return false;
            std::size_t length = data_[at];
            ++at;
            if (length == 0)
                return true;
            if (!has(length))
                return false;
            at += length;
        }
    }

    // Application and comment extensions, which belong to no frame.
    bool skipSideBlocks() {
        while (has(2) && byte(0) == '!' && (byte(1) == 255 || byte(1) == 254)) {
            // An application extension has 14 bytes before its sub-blocks: introducer, label, a
            // length byte and 11 bytes of identifier. A comment has just introducer and label.
            std::size_t fixed = byte(1) == 255 ? 14 : 2;
            if (!has(fixed))
                return false;
            at += fixed;
            if (!skipSubBlocks())
                return false;
        }
        return true;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_;
};

std::size_t colourTableBytes(std::uint8_t packed) {
    // The top bit says whether a table exists, and the low three bits n give 2^(n+1) colours of 3
    // bytes: 0x80 means 6 bytes, 0xF7 means 768.
    return (packed & 0x80) ? 3u * (1u << ((packed & 7) + 1)) : 0;
}

} // namespace

GifFrames splitGif(const std::uint8_t *data, std::size_t size) {
    GifFrames out;
    if (!data || size < 3 || data[0] != 'G' || data[1] != 'I' || data[2] != 'F')
        return out;
    out.gif = true;
    if (size < 13)
        return out;
    Walker walk(data, size);
    out.screenWidth = int(walk.le16(6));
    out.screenHeight = int(walk.le16(8));
    std::size_t head = 13 + colourTableBytes(data[10]);
    if (head > size)
        return out;
    walk.at = head;
    while (true) {
        if (!walk.skipSideBlocks())
            break;
        GifFrame frame;
        // Side blocks already skipped stay out of the frame, while those between its control block
        // and its image are copied along with it.
        std::size_t begin = walk.at;
        if (walk.has(2) && walk.byte(0) == '!' && walk.byte(1) == 249) {
            if (!walk.has(8))
                break;
            frame.delay = int(walk.le16(4));
            // Bits 2 to 4 of the packed byte hold the disposal method, so 0x09 gives 2.
            frame.disposal = (walk.byte(3) >> 2) & 7;
            walk.at += 8;
            if (!walk.skipSideBlocks())
                break;
        }
        if (walk.has(1) && walk.byte(0) == ',') {
            if (!walk.has(10))
                break;
            frame.left = int(walk.le16(1));
            frame.top = int(walk.le16(3));
            frame.width = int(walk.le16(5));
            frame.height = int(walk.le16(7));
            std::size_t local = colourTableBytes(walk.byte(9));
            walk.at += 10;
            // The extra byte is the minimum code size; checking it together with the table lets
            // both be skipped in one step.
            if (!walk.has(local + 1))
                break;
            walk.at += local + 1; // the colour table and the minimum code size
            if (!walk.skipSubBlocks())
                break;
        } else if (walk.has(2) && walk.byte(0) == '!' && walk.byte(1) == 1) {
            // A plain text extension has 15 fixed bytes before its sub-blocks. It yields a frame
            // too, whose position and size stay 0.
            if (!walk.has(15))
                break;
            walk.at += 15;
            if (!walk.skipSubBlocks())
                break;
        } else {
            break; // the trailer, or a block no frame can hold
        }
        frame.data.reserve(head + (walk.at - begin) + 1);
        frame.data.assign(reinterpret_cast<const char *>(data), head);
        frame.data.append(reinterpret_cast<const char *>(data) + begin, walk.at - begin);
        frame.data.push_back(';');
        out.frames.push_back(std::move(frame));
    }
    return out;
}

int frameMilliseconds(int delay) { return delay >= 5 ? delay * 10 : 100; }

} // namespace ks::picture
