// Spreads a source image over RAID members the way controllers do, written
// from the level definitions rather than from layout tables, so the table
// generator and the stripe map are checked against something independent.
#pragma once

#include "raid/layout.h"
#include "temp_image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ks::test {

struct Geometry {
    RaidLevel level = RaidLevel::RotatingParity;
    ParityLayout layout = ParityLayout::LeftSymmetric;
    int members = 5;
    int delay = 16; // rows per parity position, level 4 only
};

// Which member holds what in one stripe row counted over the whole set.
struct RowPlan {
    int p = -1;
    int q = -1;
    std::vector<int> data; // members in logical order
};

inline RowPlan planRow(const Geometry &g, std::uint64_t row) {
    const int n = g.members;
    RowPlan plan;
    const bool left = g.layout == ParityLayout::LeftSymmetric || g.layout == ParityLayout::LeftAsymmetric;
    const bool symmetric = g.layout == ParityLayout::LeftSymmetric || g.layout == ParityLayout::RightSymmetric;
    // Data members after the parity block (symmetric) or left to right
    // (asymmetric), skipping parity.
    auto fillData = [&](int after) {
        for (int i = 0; i < n; ++i) {
            int m = symmetric ? (after + 1 + i) % n : i;
            if (m != plan.p && m != plan.q)
                plan.data.push_back(m);
        }
    };
    switch (g.level) {
    case RaidLevel::Striped:
        for (int m = 0; m < n; ++m)
            plan.data.push_back(m);
        break;
    case RaidLevel::DedicatedParity:
        plan.p = n - 1;
        for (int m = 0; m < n - 1; ++m)
            plan.data.push_back(m);
        break;
    case RaidLevel::RotatingParity:
    case RaidLevel::DelayedParity: {
        std::uint64_t turn = g.level == RaidLevel::DelayedParity && g.delay > 0 ? row / g.delay : row;
        int k = static_cast<int>(turn % n);
        plan.p = left ? n - 1 - k : k;
        fillData(plan.p);
        break;
    }
    case RaidLevel::DualParity: {
        int k = static_cast<int>(row % n);
        if (k == n - 1) {
            // The pair wraps: Q on the first member, P on the last.
            plan.q = 0;
            plan.p = n - 1;
            for (int m = 1; m < n - 1; ++m)
                plan.data.push_back(m);
        } else {
            plan.p = left ? n - 2 - k : k;
            plan.q = plan.p + 1;
            fillData(plan.q);
        }
        break;
    }
    }
    return plan;
}

inline int dataPerRow(const Geometry &g) { return static_cast<int>(planRow(g, 0).data.size()); }

// Member images of a source: every data stripe in place, P the XOR of its
// row, Q a filler the reader must never use, and filler before memberStart.
inline std::vector<std::vector<std::uint8_t>> stripe(const Geometry &g, std::uint32_t stripeSize,
                                                     std::size_t memberStart,
                                                     const std::vector<std::uint8_t> &source) {
    const std::size_t d = static_cast<std::size_t>(dataPerRow(g));
    const std::size_t rowBytes = d * stripeSize;
    const std::size_t rows = (source.size() + rowBytes - 1) / rowBytes;
    std::vector<std::vector<std::uint8_t>> members(g.members);
    for (int m = 0; m < g.members; ++m) {
        members[m] = patternBytes(memberStart + rows * stripeSize, 1000 + m);
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const RowPlan plan = planRow(g, r);
        const std::size_t at = memberStart + r * stripeSize;
        std::vector<std::uint8_t> parity(stripeSize, 0);
        for (std::size_t j = 0; j < d; ++j) {
            std::vector<std::uint8_t> &member = members[plan.data[j]];
            for (std::size_t i = 0; i < stripeSize; ++i) {
                const std::size_t from = r * rowBytes + j * stripeSize + i;
                const std::uint8_t byte = from < source.size() ? source[from] : 0;
                member[at + i] = byte;
                parity[i] ^= byte;
            }
        }
        if (plan.p >= 0)
            std::copy(parity.begin(), parity.end(), members[plan.p].begin() + static_cast<std::ptrdiff_t>(at));
        if (plan.q >= 0)
            for (std::size_t i = 0; i < stripeSize; ++i)
                members[plan.q][at + i] = static_cast<std::uint8_t>(parity[i] ^ 0x5A ^ i);
    }
    return members;
}

// A source disk: an MBR with a partition of type 0x07 from sector 8 to the
// middle and one of type 0xFB (VMFS) over the second half, on patterned bytes.
inline std::vector<std::uint8_t> mbrSourceImage(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> image = patternBytes(size, seed);
    std::fill(image.begin() + 440, image.begin() + 512, 0);
    const auto sectors = static_cast<std::uint32_t>(size / 512);
    image[446 + 4] = 0x07;
    putLe32(image, 446 + 8, 8);
    putLe32(image, 446 + 12, sectors / 2 - 8);
    image[462 + 4] = 0xFB;
    putLe32(image, 462 + 8, sectors / 2);
    putLe32(image, 462 + 12, sectors / 2);
    image[510] = 0x55;
    image[511] = 0xAA;
    return image;
}

} // namespace ks::test
