#include "jobs/hex_picture.h"

namespace ks::picture {

std::string typeOfName(std::string_view name) {
    std::size_t dot = name.find('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

Format formatOfType(std::string_view type) {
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

Point placement(int width, int height, int clientWidth, int clientHeight) {
    return {width < clientWidth ? (clientWidth - width) / 2 : 0, height < clientHeight ? (clientHeight - height) / 2 : 0};
}

} // namespace ks::picture
