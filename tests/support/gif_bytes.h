// GIF files written byte by byte for the tests: 1 by 1 frames (one pixel of
// colour 0, optionally from a local table of their own) on a small screen,
// with control, comment and application blocks where a test wants them.
#pragma once

#include <cstdint>
#include <string>

namespace ks::test {

struct GifBytes {
    explicit GifBytes(int width = 4, int height = 3) {
        bytes = "GIF89a";
        bytes.push_back(char(width));
        bytes.push_back('\0');
        bytes.push_back(char(height));
        bytes.push_back('\0');
        bytes += std::string("\x80\x00\x00", 3);             // a global table of two colours
        bytes += std::string("\xff\xff\xff\x00\x00\x00", 6); // white, black
    }
    std::string bytes;

    GifBytes &control(int delay, int disposal) {
        bytes += std::string("\x21\xf9\x04", 3);
        bytes.push_back(char(disposal << 2));
        bytes.push_back(char(delay & 0xFF));
        bytes.push_back(char(delay >> 8));
        bytes += std::string("\x00\x00", 2);
        return *this;
    }
    // With a colour, the frame carries a local table whose colour 0 it is.
    GifBytes &image(int left, int top, std::uint32_t rgb = 0x01000000) {
        bytes.push_back(',');
        bytes.push_back(char(left));
        bytes.push_back('\0');
        bytes.push_back(char(top));
        bytes.push_back('\0');
        bytes += std::string("\x01\x00\x01\x00", 4);
        if (rgb >> 24) {
            bytes.push_back('\0');
        } else {
            bytes.push_back(char(0x80));
            bytes.push_back(char(rgb >> 16));
            bytes.push_back(char(rgb >> 8));
            bytes.push_back(char(rgb));
            bytes += std::string("\x00\x00\x00", 3);
        }
        bytes += std::string("\x02\x02\x44\x01\x00", 5); // one pixel of colour 0
        return *this;
    }
    GifBytes &comment(const std::string &text) {
        bytes += std::string("\x21\xfe", 2);
        bytes.push_back(char(text.size()));
        bytes += text;
        bytes.push_back('\0');
        return *this;
    }
    GifBytes &application() {
        bytes += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
        return *this;
    }
    GifBytes &end() {
        bytes.push_back(';');
        return *this;
    }
    const std::uint8_t *data() const { return reinterpret_cast<const std::uint8_t *>(bytes.data()); }
};

} // namespace ks::test
