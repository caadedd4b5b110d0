// Streams a (sparse) source image into RAID member files, following the
// level definitions of striper.h: rows the source has no data in stay holes
// on every member, P is the XOR of the row's data and Q the second parity
// over GF(2^8) (generator 2, polynomial 0x11D), so Q is never a copy of P.
// Before the member start each member gets bytes of its own, as a
// controller's metadata would leave.
#pragma once

#include "striper.h"
#include "temp_image.h"

#include <algorithm>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace ks::test {

inline std::uint8_t gfTimes2(std::uint8_t v) {
    return static_cast<std::uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1D : 0));
}

// Writes `members` files named prefix0.img... under dir, row r laid out by
// plan(r); returns their paths.
template <typename Plan>
std::vector<std::string> stripeImageFileBy(const std::string &image, int members, Plan plan, std::uint32_t stripe,
                                           std::uint64_t memberStart, const TempDir &dir,
                                           const std::string &prefix = "member") {
    const std::size_t d = plan(0).data.size();
    const std::uint64_t rowBytes = d * stripe;
    const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw std::runtime_error("cannot open " + image);
    const auto size = static_cast<std::uint64_t>(::lseek(in, 0, SEEK_END));
    const std::uint64_t rows = (size + rowBytes - 1) / rowBytes;
    std::vector<std::string> paths;
    std::vector<int> out;
    for (int m = 0; m < members; ++m) {
        paths.push_back((dir / (prefix + std::to_string(m) + ".img")).string());
        out.push_back(::open(paths.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (out.back() < 0 || ::ftruncate(out.back(), static_cast<off_t>(memberStart + rows * stripe)) != 0)
            throw std::runtime_error("cannot create " + paths.back());
        if (memberStart > 0) {
            const auto head = patternBytes(static_cast<std::size_t>(std::min<std::uint64_t>(memberStart, 4096)),
                                           7000 + static_cast<std::uint32_t>(m));
            if (::pwrite(out.back(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
                throw std::runtime_error("cannot write " + paths.back());
        }
    }
    std::vector<std::uint8_t> row(rowBytes), parity(stripe), q(stripe);
    auto put = [&](int member, const std::uint8_t *bytes, std::uint64_t r) {
        if (std::all_of(bytes, bytes + stripe, [](std::uint8_t b) { return b == 0; }))
            return; // the member already reads zeros there
        const auto at = static_cast<off_t>(memberStart + r * stripe);
        if (::pwrite(out[static_cast<std::size_t>(member)], bytes, stripe, at) != static_cast<ssize_t>(stripe))
            throw std::runtime_error("cannot write a member");
    };
    std::uint64_t r = 0;
    while (r < rows) {
        // Jump over holes of the source.
        const off_t data = ::lseek(in, static_cast<off_t>(r * rowBytes), SEEK_DATA);
        if (data < 0)
            break;
        r = static_cast<std::uint64_t>(data) / rowBytes;
        if (r >= rows)
            break;
        std::fill(row.begin(), row.end(), 0);
        if (::pread(in, row.data(), rowBytes, static_cast<off_t>(r * rowBytes)) < 0)
            throw std::runtime_error("cannot read " + image);
        const RowPlan lay = plan(r);
        std::fill(parity.begin(), parity.end(), 0);
        std::fill(q.begin(), q.end(), 0);
        for (std::size_t j = d; j-- > 0;) {
            const std::uint8_t *chunk = row.data() + j * stripe;
            for (std::uint32_t i = 0; i < stripe; ++i) {
                parity[i] ^= chunk[i];
                q[i] = static_cast<std::uint8_t>(gfTimes2(q[i]) ^ chunk[i]);
            }
            put(lay.data[j], chunk, r);
        }
        if (lay.p >= 0)
            put(lay.p, parity.data(), r);
        if (lay.q >= 0)
            put(lay.q, q.data(), r);
        ++r;
    }
    ::close(in);
    for (int fd : out)
        ::close(fd);
    return paths;
}

// Writes g.members files named prefix0.img... under dir; returns their paths.
inline std::vector<std::string> stripeImageFile(const std::string &image, const Geometry &g, std::uint32_t stripe,
                                                std::uint64_t memberStart, const TempDir &dir,
                                                const std::string &prefix = "member") {
    return stripeImageFileBy(
        image, g.members, [&g](std::uint64_t r) { return planRow(g, r); }, stripe, memberStart, dir, prefix);
}

} // namespace ks::test
