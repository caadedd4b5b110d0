// A datastore on an MBR disk whose thin disk file holds runs of zeros
// between data, as guest disks do, striped over four members (rotating
// parity, right asymmetric, 64 KiB stripes, data from 1 MiB on every
// member): what the RAID form's Detect is shown.
#pragma once

#include "tests/raid/stripe_image.h"
#include "vmfs_builder.h"

#include <string>
#include <vector>

namespace shelltest {

// The member files, in column order.
inline std::vector<std::string> stripedDatastore(const ks::test::TempDir &dir) {
    ks::build::VolumeSpec spec;
    spec.container = ks::build::Container::Mbr;
    ks::build::Node disk = ks::build::file("guest-flat.vmdk", 3 << 20, 7);
    disk.content = [](std::uint64_t offset, std::uint8_t *out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t o = offset + i;
            out[i] = (o / 11776) % 3 == 0 ? 0 : static_cast<std::uint8_t>(ks::build::patternByte(o, 7) | 1);
        }
    };
    spec.root = {ks::build::directory("vm", {disk, ks::build::file("vm.vmx", 700, 8)})};
    const std::string image = (dir / "source.img").string();
    ks::build::writeVolume(image, spec);
    const ks::test::Geometry g{ks::RaidLevel::RotatingParity, ks::ParityLayout::RightAsymmetric, 4, 16};
    return ks::test::stripeImageFile(image, g, 64 * 1024, 1 << 20, dir);
}

} // namespace shelltest
