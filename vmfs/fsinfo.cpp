#include "vmfs/fsinfo.h"

#include "base/format.h"

#include <cstring>

namespace ks {

namespace {

std::array<std::uint8_t, 16> uuidAt(ByteView b, std::size_t at) {
    std::array<std::uint8_t, 16> u{};
    if (b.has(at, u.size()))
        std::memcpy(u.data(), b.data() + at, u.size());
    return u;
}

} // namespace

FsInfo decodeFsInfo(ByteView b) {
    FsInfo f;
    f.magic = b.le32(0x00);
    f.major = b.le32(0x04);
    f.minor = b.u8(0x08);
    f.fsUuid = uuidAt(b, 0x09);
    f.label = Utf8ToText(b.cString(0x1D, 128).c_str());
    f.deviceBlockSize = b.le32(0x9D);
    f.blockSize = b.le64(0xA1);
    f.creationTime = b.le32(0xA9);
    f.lvUuid = uuidAt(b, 0xB1);
    f.fdcClusterGroupOffset = b.le32(0xD1);
    f.fdcClustersPerGroup = b.le32(0xD5);
    f.subBlockSize = b.le32(0xD9);
    f.pb2DescriptorPosition = b.le64(0xE1);
    f.pb2Address = b.le32(0xE9);
    f.physicalBlockSize = b.le32(0x130);
    f.mdAlignment = b.le32(0x134);
    f.largeBlockShift = b.le16(0x138);
    f.pointerBlockShift = b.le16(0x13E);
    return f;
}

} // namespace ks
