// VMFS6 resource files (.fdc.sf, .sbc.sf, .pbc.sf, .pb2.sf, .jbc.sf, .fbb.sf):
// the rfmd header at file offset 0 and the per-cluster metadata.
//
// The file is a run of cluster groups from groupOffset on, each
// [cpg cluster headers of 2 x alignment bytes][cpg clusters of rpc
// resources of resourceSize bytes]; resource r of cluster c lies at
//   groupOffset + (c / cpg) * groupSize + cpg * header + (c % cpg) * rpc * size + r * size.
// .fbb.sf keeps no resources: its header describes the large file blocks
// and a second header at childOffset the small ones (flags bit 1).
#pragma once

#include "base/bytes.h"

#include <cstdint>
#include <string>

namespace ks::v6 {

constexpr std::uint32_t kRfmdSignature = 0x72666D64; // "rfmd"
constexpr std::uint32_t kRcmdSignature = 0x72636D64; // "rcmd"
constexpr std::size_t kRfmdBytes = 0x44;

// Header fields (little-endian):
//   0x00 resources per cluster   0x04 clusters per group   0x08 first group offset
//   0x0C resource size           0x10 cluster-group size   0x14 resource count (low)
//   0x18 group count             0x1C resource count (high) 0x20 signature "rfmd"
//   0x24 version                 0x28 flags (2: child of another header)
//   0x34 child header offset     0x38, 0x3C, 0x40 the parent's per-cluster,
//   per-group and group-size values (children only)
struct RfmdHeader {
    std::uint32_t resourcesPerCluster = 0;
    std::uint32_t clustersPerGroup = 0;
    std::uint32_t groupOffset = 0;
    std::uint32_t resourceSize = 0;
    std::uint32_t groupSize = 0;
    std::uint64_t resourceCount = 0;
    std::uint32_t groupCount = 0;
    std::uint32_t signature = 0;
    std::uint32_t version = 0;
    std::uint32_t flags = 0;
    std::uint32_t childOffset = 0;
};

RfmdHeader decodeRfmd(ByteView bytes);

// Empty when resources can be located through the header with cluster
// headers of headerSize bytes; otherwise why not, naming the value and the
// limit it breaks. withData: the resources hold bytes (not .fbb.sf).
std::string rfmdProblem(const RfmdHeader &h, std::uint32_t headerSize, bool withData);

// Cluster metadata, in the second half of a cluster header (layout partly
// known): 0x10 signature "rcmd", 0x18 cluster number (u64), 0x20 resources
// (u16), 0x22 free resources (u16).
struct ClusterMeta {
    std::uint32_t signature = 0;
    std::uint64_t cluster = 0;
    std::uint16_t total = 0;
    std::uint16_t free = 0;
};

ClusterMeta decodeClusterMeta(ByteView bytes);

} // namespace ks::v6
