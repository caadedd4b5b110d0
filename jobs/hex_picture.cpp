/*
 * Identifies a picture's format from its name or its leading bytes, and positions it in the view.
 * Both ways of identifying lead to the same table, since content tests translate a signature into
 * a type name and look that up, so the format numbers and names are kept in one place.
 */
#include "jobs/hex_picture.h"

#include <algorithm>

namespace ks::picture {

std::string typeOfName(std::string_view name) {
    // Cuts at the first dot, not the last: "a.b.png" gives "b.png" and ".png" gives "png". Letter
    // case is kept.
    std::size_t dot = name.find('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

Format formatOfType(std::string_view type) {
    // Matching is exact and in lower case, so "PNG" finds nothing. Several types can share a
    // number, and wmf and emf do so under different names.
    static const struct {
        const char *type;
        Format format;
    } kTable[] = {
        {"bmp", {1, "BMP"}},   {"gif", {2, "GIF"}},   {"jpg", {3, "JPEG"}},  {"jpeg", {3, "JPEG"}},
        {"png", {4, "PNG"}},   {"ico", {5, "ICO"}},   {"tiff", {6, "TIFF"}}, {"tif", {6, "TIFF"}},
        {"tga", {7, "TGA"}},   {"pcx", {8, "PCX"}},   {"wbmp", {9, "WBMP"}}, {"wmf", {10, "WMF"}},
        {"emf", {10, "EMF"}},  {"jp2", {11, "JP2"}},  {"j2k", {11, "JP2"}},  {"jpc", {12, "JPC"}},
        {"j2c", {12, "JPC"}},  {"pgx", {13, "PGX"}},  {"pnm", {14, "PNM"}},  {"pgm", {14, "PNM"}},
        {"ppm", {14, "PNM"}},  {"ras", {15, "SUN"}},
    };
    for (const auto &row : kTable)
        if (type == row.type)
            return row.format;
    return {};
}

Format formatOfContent(const std::uint8_t *bytes, std::size_t count) {
    // The length is compared before any byte is read. Casting to unsigned is needed where char is
    // signed, as signature bytes above 0x7F would otherwise never match.
    auto starts = [bytes, count](std::string_view magic) {
        return count >= magic.size() && std::equal(magic.begin(), magic.end(), bytes,
                                                   [](char a, std::uint8_t b) { return std::uint8_t(a) == b; });
    };
    using namespace std::string_view_literals;
    if (!bytes)
        return {};
    if (starts("\x89PNG\r\n\x1a\n"sv))
        return formatOfType("png");
    if (starts("GIF87a"sv) || starts("GIF89a"sv))
        return formatOfType("gif");
    if (starts("\xff\xd8\xff"sv))
        return formatOfType("jpeg");
    // Two letters are a weak signature that plain text could begin with, so a minimum length is
    // required as well.
    if (starts("BM"sv) && count >= 26)
        return formatOfType("bmp");
    // The sv suffix keeps the zero bytes in the signature; as an ordinary C string "II*\0" would
    // end after three characters.
    if (starts("II*\0"sv) || starts("MM\0*"sv))
        return formatOfType("tiff");
    if (starts("\0\0\0\x0cjP  \r\n\x87\n"sv))
        return formatOfType("jp2");
    if (starts("\xff\x4f\xff\x51"sv))
        return formatOfType("jpc");
    if (starts("\xd7\xcd\xc6\x9a"sv))
        return formatOfType("wmf");
    if (starts("\x59\xa6\x6a\x95"sv))
        return formatOfType("ras");
    // The next two bytes hold the number of images, and an icon file with none is refused. Their
    // sum is an int, so it cannot wrap to 0.
    if (starts("\0\0\x01\0"sv) && count >= 6 && bytes[4] + bytes[5] != 0)
        return formatOfType("ico");
    if (count >= 3 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6' &&
        (bytes[2] == '\n' || bytes[2] == ' ' || bytes[2] == '\r' || bytes[2] == '\t'))
        return formatOfType("pnm");
    // PCX has just one fixed signature byte, so the version, the encoding and room for the
    // 128-byte header are checked too.
    if (count >= 128 && bytes[0] == 0x0a && bytes[1] <= 5 && bytes[2] == 1)
        return formatOfType("pcx");
    // Types such as tga, wbmp and pgx have no content test and end here, so they can be found by
    // name only.
    return {};
}

Point placement(int width, int height, int clientWidth, int clientHeight) {
    // Each axis is handled alone: a width of 100 in a client of 300 starts at 100, while a picture
    // wider than the client starts at 0.
    return {width < clientWidth ? (clientWidth - width) / 2 : 0, height < clientHeight ? (clientHeight - height) / 2 : 0};
}

} // namespace ks::picture
