#include "jobs/verify.h"

#include "base/hash.h"
#include "base/log.h"
#include "storage/containers/container.h"

#include <algorithm>
#include <fmt/format.h>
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
    if (!all)
        return Verdict::Mismatch;
    return damaged.empty() ? Verdict::Verified : Verdict::Damaged;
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
    const std::int64_t size = std::max<std::int64_t>(device.sizeBytes, 0);
    if (!device.source && !open.ok()) {
        report.readErrors.push_back({0, size, "the device cannot be opened"});
        return report;
    }
    // Reads from at on; the bytes read before the first failure.
    auto readSome = [&](std::byte *to, std::size_t n, std::int64_t at) {
        if (device.source)
            return readChecked(*device.source, std::span(to, n), at);
        ReadResult got;
        got.bytes = readDevice(open.handle(), to, static_cast<std::uint32_t>(n), at);
        if (got.bytes < n)
            got.why = "read failed";
        return got;
    };
    // After a failure the rest of the piece is read on from the next sector,
    // so only the sectors that fail count as unreadable (and hash as zeros).
    const std::size_t sector =
        std::max<std::size_t>(device.source ? device.source->sectorSize() : device.bytesPerSector, 512);
    constexpr std::size_t kPiece = 4u << 20;
    constexpr std::int64_t kMiB = 1 << 20;
    std::vector<std::byte> buffer(kPiece);
    progress.range(static_cast<std::uint32_t>((size + kMiB - 1) / kMiB));
    for (std::int64_t at = 0; at < size && !report.cancelled; at += static_cast<std::int64_t>(kPiece)) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kPiece, size - at));
        std::size_t done = 0;
        while (done < want) {
            if (cancel.load()) {
                report.cancelled = true;
                break;
            }
            const ReadResult got = readSome(buffer.data() + done, want - done, at + static_cast<std::int64_t>(done));
            done += std::min(got.bytes, want - done);
            if (done == want)
                break;
            const std::size_t skip = std::min(sector - (at + static_cast<std::int64_t>(done)) % sector, want - done);
            std::memset(buffer.data() + done, 0, skip);
            const std::int64_t from = at + static_cast<std::int64_t>(done);
            ByteRange *last = report.readErrors.empty() ? nullptr : &report.readErrors.back();
            if (last && last->offset + last->length == from)
                last->length += static_cast<std::int64_t>(skip); // one bad stretch: one range, its first reason
            else
                report.readErrors.push_back({from, static_cast<std::int64_t>(skip), got.why.empty() ? "short read" : got.why});
            done += skip;
        }
        if (report.cancelled)
            break;
        for (auto &digest : digests)
            digest->update(buffer.data(), want);
        progress.position(static_cast<std::uint32_t>((at + static_cast<std::int64_t>(want) + kMiB - 1) / kMiB));
    }
    for (std::size_t i = 0; i < digests.size(); ++i)
        report.hashes[i].computed = report.cancelled ? std::string() : digests[i]->finish();
    if (container)
        for (const auto &[offset, length] : container->damagedRanges())
            report.damaged.push_back({offset, length, {}});
    return report;
}

std::string verdictText(const VerifyReport &report) {
    switch (report.verdict()) {
    case VerifyReport::Verdict::Verified: return "Verified";
    case VerifyReport::Verdict::NothingStored: return "Nothing stored to compare with";
    case VerifyReport::Verdict::Mismatch: return "Verification FAILED: the media does not match its stored digests";
    case VerifyReport::Verdict::Damaged: return "Verification FAILED: stored checksums of some chunks do not match";
    case VerifyReport::Verdict::Unreadable: return "Verification FAILED: part of the media could not be read";
    case VerifyReport::Verdict::Cancelled: return {};
    }
    return {};
}

std::vector<VerifyLine> verifyLines(const VerifyReport &report) {
    std::vector<VerifyLine> lines;
    if (report.cancelled)
        return lines;
    for (const HashCheck &h : report.hashes) {
        if (h.stored.empty())
            lines.push_back({fmt::format("{} computed {} (none stored)", h.name, h.computed), kLogInfo});
        else
            lines.push_back({fmt::format("{} stored {}, computed {}: {}", h.name, h.stored, h.computed,
                                         h.matches() ? "match" : "MISMATCH"),
                             h.matches() ? kLogInfo : kLogError});
    }
    for (const ByteRange &r : report.readErrors)
        lines.push_back({fmt::format("read error at offset {}, {} bytes: {}", r.offset, r.length, r.why), kLogError});
    for (const ByteRange &r : report.damaged)
        lines.push_back({fmt::format("checksum error at offset {}, {} bytes", r.offset, r.length), kLogError});
    const VerifyReport::Verdict verdict = report.verdict();
    lines.push_back({verdictText(report), verdict == VerifyReport::Verdict::Verified        ? kLogSuccess
                                          : verdict == VerifyReport::Verdict::NothingStored ? kLogWarning
                                                                                            : kLogError});
    return lines;
}

} // namespace ks
