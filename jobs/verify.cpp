#include "jobs/verify.h"

#include "base/hash.h"
#include "storage/containers/container.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace ks {

VerifyReport::Verdict VerifyReport::verdict() const {
    if (cancelled)
        return Verdict::Cancelled;
    const bool stored = std::any_of(hashes.begin(), hashes.end(), [](const HashCheck &h) { return !h.stored.empty(); });
    if (!stored)
        return readErrors.empty() ? Verdict::NothingStored : Verdict::Unreadable;
    if (!readErrors.empty())
        return Verdict::Unreadable;
    const bool all = std::all_of(hashes.begin(), hashes.end(), [](const HashCheck &h) { return h.matches(); });
    return all && damaged.empty() ? Verdict::Verified : Verdict::Mismatch;
}

VerifyReport verifyDevice(const Device &device, const JobProgress &progress, const std::atomic<bool> &cancel) {
    VerifyReport report;
    report.mediaBytes = device.sizeBytes;
    const auto *container = dynamic_cast<const ContainerSource *>(device.source.get());
    std::vector<StoredHash> stored = container ? container->storedHashes() : std::vector<StoredHash>{};
    if (stored.empty())
        stored = {{"MD5", ""}, {"SHA1", ""}};
    std::vector<std::unique_ptr<Digest>> digests;
    for (const StoredHash &h : stored) {
        report.hashes.push_back({h.name, h.hex, {}});
        digests.push_back(std::make_unique<Digest>(h.name));
    }

    Device copy = device; // raw devices open their own handles
    OpenDevice open(copy);
    constexpr std::size_t kPiece = 4u << 20;
    std::vector<std::byte> buffer(kPiece);
    const std::int64_t size = std::max<std::int64_t>(device.sizeBytes, 0);
    progress.range(static_cast<std::uint32_t>((size + (1 << 20) - 1) >> 20));
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(kPiece)) {
        if (cancel.load()) {
            report.cancelled = true;
            break;
        }
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kPiece, size - at));
        ReadResult got;
        if (device.source) {
            got = readChecked(*device.source, std::span(buffer).first(want), at);
        } else if (open.ok()) {
            got.bytes = readDevice(open.handle(), buffer.data(), static_cast<std::uint32_t>(want), at);
            if (got.bytes < want)
                got.why = "read failed";
        } else {
            got.why = "the device cannot be opened";
        }
        if (got.bytes < want) {
            std::memset(buffer.data() + got.bytes, 0, want - got.bytes);
            report.readErrors.push_back({at + static_cast<std::int64_t>(got.bytes),
                                         static_cast<std::int64_t>(want - got.bytes),
                                         got.why.empty() ? "short read" : got.why});
        }
        for (auto &digest : digests)
            digest->update(buffer.data(), want);
        progress.position(static_cast<std::uint32_t>((at + static_cast<std::int64_t>(want)) >> 20));
    }
    for (std::size_t i = 0; i < digests.size(); ++i)
        report.hashes[i].computed = report.cancelled ? std::string() : digests[i]->finish();
    if (container)
        for (const auto &[offset, length] : container->damagedRanges())
            report.damaged.push_back({offset, length, {}});
    return report;
}

} // namespace ks
