/*
 * Decodes the resource-file header and the cluster metadata from their little-endian bytes, and
 * tests whether a header can be used to locate resources. The decoders take values as they stand,
 * signatures included, so rfmdProblem has to pass a header before its fields go into position
 * arithmetic.
 */
#include "vmfs/resource6.h"

#include "base/saturating.h"

#include <fmt/format.h>

namespace ks::v6 {

RfmdHeader decodeRfmd(ByteView b) {
    RfmdHeader h;
    h.resourcesPerCluster = b.le32(0x00);
    h.clustersPerGroup = b.le32(0x04);
    h.groupOffset = b.le32(0x08);
    h.resourceSize = b.le32(0x0C);
    h.groupSize = b.le32(0x10);
    // The two halves lie apart: high 1 and low 2 make 0x100000002.
    h.resourceCount = std::uint64_t{b.le32(0x1C)} << 32 | b.le32(0x14);
    h.groupCount = b.le32(0x18);
    h.signature = b.le32(0x20);
    h.version = b.le32(0x24);
    h.flags = b.le32(0x28);
    h.childOffset = b.le32(0x34);
    return h;
}

// Returns the first problem met; the signature comes first because the other fields mean nothing
// without it.
std::string rfmdProblem(const RfmdHeader &h, std::uint32_t headerSize, bool withData) {
    if (h.signature != kRfmdSignature)
        return fmt::format("signature {:#010x}, expected {:#010x} (\"rfmd\")", h.signature, kRfmdSignature);
    if (h.resourcesPerCluster == 0 || h.resourcesPerCluster > 65536)
        return fmt::format("{} resources per cluster, outside 1..65536", h.resourcesPerCluster);
    if (h.clustersPerGroup == 0 || h.clustersPerGroup > 65536)
        return fmt::format("{} clusters per group, outside 1..65536", h.clustersPerGroup);
    if (h.groupOffset < kRfmdBytes)
        return fmt::format("first cluster group at {:#x}, inside the {}-byte header", h.groupOffset, kRfmdBytes);
    // Resource size and group size stay unchecked for a header without data.
    if (!withData)
        return {};
    if (h.flags & 2)
        return fmt::format("flags {:#x}: resources laid out inside a parent's groups, not supported", h.flags);
    if (h.resourceSize == 0 || h.resourceSize > (1u << 24))
        return fmt::format("resource size {}, outside 1..16777216", h.resourceSize);
    // Two clusters with 1024-byte headers and four 512-byte resources each take 2048 + 4096 = 6144
    // bytes. Saturating arithmetic keeps an overflow from wrapping round to a matching size.
    std::uint64_t computed = addSat(mulSat(h.clustersPerGroup, headerSize),
                                    mulSat(mulSat(h.clustersPerGroup, h.resourcesPerCluster), h.resourceSize));
    if (computed != h.groupSize)
        return fmt::format("cluster-group size {} differs from the {} its clusters take", h.groupSize, computed);
    return {};
}

ClusterMeta decodeClusterMeta(ByteView b) {
    ClusterMeta m;
    m.signature = b.le32(0x10);
    m.cluster = b.le64(0x18);
    m.total = b.le16(0x20);
    m.free = b.le16(0x22);
    return m;
}

} // namespace ks::v6
