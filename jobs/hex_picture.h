// The picture preview's part that needs no window: the file's type taken from
// its name, the picture format that type stands for, and where the picture
// sits in the preview.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ks::picture {

struct Format {
    int code = 0;          // 0: no picture format known for the type
    const char *name = ""; // the decoder's format name
};

// The text after the first "." of a file name ("a.tar.gz" gives "tar.gz");
// empty without a dot.
std::string typeOfName(std::string_view name);

// Exact, case-sensitive lookup: "jpeg" is JPEG, "JPG" is unknown.
Format formatOfType(std::string_view type);

// The format the first bytes of a file show (the signatures of BMP, GIF,
// JPEG, PNG, ICO, TIFF, PCX, WMF, JPEG 2000, PNM and Sun raster); code 0
// when none matches. Used where the type text names no format.
Format formatOfContent(const std::uint8_t *bytes, std::size_t count);

struct Point {
    int x = 0;
    int y = 0;
};

// Centred in the client area on each axis where the picture is smaller, at
// 0 where it is not (cut off at the right or bottom).
Point placement(int width, int height, int clientWidth, int clientHeight);

} // namespace ks::picture
