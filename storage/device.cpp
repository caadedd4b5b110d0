#include "storage/device.h"

#include "base/helper_thread.h"
#include "base/log.h"

#include "storage/file_source.h"
#include "storage/image.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_map>

namespace ks {

namespace {

bool isFileKind(DeviceKind kind) {
    return kind == DeviceKind::PhysicalDisk || kind == DeviceKind::ImageFile;
}

// Logical volumes may sit on RAIDs; nothing real nests deeper than this, and
// the bound stops a volume that names itself from recursing without end.
constexpr int kMaxNesting = 8;
thread_local int nesting = 0;

struct NestingGuard {
    bool ok;
    NestingGuard() : ok(++nesting <= kMaxNesting) {}
    ~NestingGuard() { --nesting; }
};

int openRaid(Device &device) {
    if (device.raidRows.empty())
        return 0;
    // Members open already (by an earlier open of the same RAID) are kept;
    // a failure undoes only what this call opened.
    std::unordered_map<std::string, std::shared_ptr<const ByteSource>> available;
    std::vector<std::string> openedHere;
    auto undo = [&] {
        for (auto &[key, row] : device.raidRows)
            for (auto &[column, member] : row)
                if (std::find(openedHere.begin(), openedHere.end(), member.path) != openedHere.end()) {
                    member.source.reset();
                    member.file = os::kNoHandle;
                }
    };
    for (auto &[key, row] : device.raidRows)
        for (auto &[column, member] : row)
            if (!member.missing && member.source)
                available.emplace(member.path, member.source);
    for (auto &[key, row] : device.raidRows) {
        for (auto &[column, member] : row) {
            if (member.missing)
                continue;
            auto known = available.find(member.path);
            if (known == available.end()) {
                std::shared_ptr<const ByteSource> source = openImageSource(member.path);
                if (!source) {
                    undo();
                    return 0;
                }
                known = available.emplace(member.path, std::move(source)).first;
                openedHere.push_back(member.path);
            }
            member.source = known->second;
            const auto *file = dynamic_cast<const FileSource *>(member.source.get());
            member.file = file ? file->handle() : os::kNoHandle;
        }
    }
    return available.empty() ? 0 : 1;
}

void closeRaid(Device &device) {
    for (auto &[key, row] : device.raidRows)
        for (auto &[column, member] : row) {
            member.source.reset();
            member.file = os::kNoHandle;
        }
}

int openLogicalVolume(Device &device) {
    NestingGuard guard;
    if (!guard.ok)
        return 0;
    std::vector<std::size_t> openedHere;
    for (std::size_t i = 0; i < device.segments.size(); ++i) {
        LvSegment &segment = device.segments[i];
        if (!segment.member || segment.member->source)
            continue;
        if (isFileKind(segment.member->kind)) {
            segment.handle = os::openRead(segment.member->path);
            if (segment.handle == os::kNoHandle) {
                // Leave nothing half open behind a failed open.
                for (std::size_t j : openedHere) {
                    os::close(device.segments[j].handle);
                    device.segments[j].handle = os::kNoHandle;
                }
                return 0;
            }
            openedHere.push_back(i);
        } else if (segment.member->kind == DeviceKind::VirtualRaid) {
            DeviceHandle inner{os::kNoHandle, segment.member};
            openDevice(inner, 1, 1);
        }
    }
    return 1;
}

void closeLogicalVolume(Device &device) {
    NestingGuard guard;
    if (!guard.ok)
        return;
    for (LvSegment &segment : device.segments) {
        if (!segment.member || segment.member->source)
            continue;
        if (isFileKind(segment.member->kind)) {
            if (segment.handle != os::kNoHandle)
                os::close(segment.handle);
            segment.handle = os::kNoHandle;
        } else if (segment.member->kind == DeviceKind::VirtualRaid) {
            DeviceHandle inner{os::kNoHandle, segment.member};
            closeDevice(inner);
        }
    }
}

// The file a device reads as it is (a raw image or a disk), or none.
os::Handle plainHandle(const DeviceHandle &handle) {
    if (!handle.device)
        return os::kNoHandle;
    const Device &device = *handle.device;
    if (device.source) {
        const auto *file = dynamic_cast<const FileSource *>(device.source.get());
        return file ? file->handle() : os::kNoHandle;
    }
    return isFileKind(device.kind) ? handle.handle : os::kNoHandle;
}

std::uint32_t readFile(os::Handle handle, void *destination, std::uint32_t length, std::int64_t offset) {
    if (handle == os::kNoHandle)
        return 0;
    std::int64_t got = os::readAt(handle, destination, length, offset);
    return got > 0 ? static_cast<std::uint32_t>(got) : 0;
}

// Per-thread scratch stripes, reused across reads.
std::vector<std::uint8_t> &scratch(int which, std::size_t size) {
    thread_local std::vector<std::uint8_t> buffers[2];
    std::vector<std::uint8_t> &buffer = buffers[which];
    if (buffer.size() < size)
        buffer.resize(size);
    return buffer;
}

// Bytes of a member placed at destination; what failed or lay past its end
// is not counted.
std::size_t readMember(const ByteSource *source, std::uint8_t *destination, std::uint32_t length,
                       std::int64_t offset) {
    if (!source)
        return 0;
    return readChecked(*source, std::span(reinterpret_cast<std::byte *>(destination), length), offset).bytes;
}

// A whole stripe as the layout defines it: bytes past a short read are zero;
// a read of nothing fails.
bool readWholeStripe(const ByteSource *source, std::uint8_t *buffer, std::uint32_t stripe, std::int64_t offset) {
    std::memset(buffer, 0, stripe);
    return readMember(source, buffer, stripe, offset) > 0;
}

// Reads want bytes at from inside the stripe at memberOffset. Only the bytes
// needed are read; a short answer falls back to the whole-stripe rule so the
// result is the same as reading the full stripe.
bool readStripePart(const ByteSource *source, std::uint8_t *destination, std::uint32_t stripe,
                    std::int64_t memberOffset, std::uint32_t from, std::uint32_t want) {
    if (readMember(source, destination, want, memberOffset + from) == want)
        return true;
    std::uint8_t *buffer = scratch(0, stripe).data();
    if (!readWholeStripe(source, buffer, stripe, memberOffset))
        return false;
    std::memcpy(destination, buffer + from, want);
    return true;
}

// XOR in 64-byte blocks: the fixed inner loops over unaliased buffers are
// ones the compiler turns into vector operations, 32 bytes wide where the
// processor has them.
// (Not under the thread checker: its start-up cannot run the clones' picker.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__SANITIZE_THREAD__)
#define KS_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KS_VECTOR_CLONES
#endif

KS_VECTOR_CLONES
void xorInto(std::uint8_t *__restrict target, const std::uint8_t *__restrict source, std::size_t n) {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        for (std::size_t k = 0; k < 64; ++k)
            target[i + k] ^= source[i + k];
    for (; i < n; ++i)
        target[i] ^= source[i];
}

// Two or three sources in one pass over the target.
KS_VECTOR_CLONES
void xorInto(std::uint8_t *__restrict target, const std::uint8_t *__restrict a, const std::uint8_t *__restrict b,
             std::size_t n) {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        for (std::size_t k = 0; k < 64; ++k)
            target[i + k] ^= a[i + k] ^ b[i + k];
    for (; i < n; ++i)
        target[i] ^= a[i] ^ b[i];
}

KS_VECTOR_CLONES
void xorInto(std::uint8_t *__restrict target, const std::uint8_t *__restrict a, const std::uint8_t *__restrict b,
             const std::uint8_t *__restrict c, std::size_t n) {
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64)
        for (std::size_t k = 0; k < 64; ++k)
            target[i + k] ^= a[i + k] ^ b[i + k] ^ c[i + k];
    for (; i < n; ++i)
        target[i] ^= a[i] ^ b[i] ^ c[i];
}

// One stripe's share of a RAID read, planned before any member is read.
struct RaidPiece {
    const ByteSource *source;
    os::Handle file;           // the source's file, when it is a plain one
    std::int64_t memberOffset; // start of the stripe on the member
    std::uint32_t from;        // first wanted byte inside the stripe
    std::uint32_t want;
    std::uint32_t at;          // place in the destination
    const RaidRow *rebuild;    // the row to rebuild the stripe from, or none
    // A rebuilt stripe starts as the bytes of the row's P stripe, read in
    // place with the other reads: for the rebuilt piece, that P member; the
    // read itself is the next piece, marked parity.
    const RaidMember *parityMember;
    bool parity;
    bool ok;
};

// Stripes that lie back to back on one member: order[first, end).
struct RaidRun {
    std::size_t first;
    std::size_t end;
    std::size_t gather; // its first place in the gather list
    std::size_t total;
};

// The lists one thread needs to read a range of the plan's pieces, reused
// across reads.
struct RaidReads {
    std::vector<std::uint32_t> order;
    std::vector<RaidRun> runs;
    std::vector<std::span<std::byte>> gather;
    std::vector<os::BatchRead> batch;
};

// Per-thread plan, reused across reads.
struct RaidPlan {
    std::vector<RaidPiece> pieces;
    RaidReads reads;
};

RaidPlan &raidPlan() {
    thread_local RaidPlan plan;
    return plan;
}

// Reads every run: those on plain files in one batch (one system call where
// the system allows), the others through their sources, each with one
// scattered read. A run that comes back short is read piece by piece.
void readRuns(std::vector<RaidPiece> &pieces, RaidReads &plan, std::uint8_t *destination, std::uint32_t stripe) {
    const std::span<std::span<std::byte>> gather(plan.gather);
    plan.batch.clear();
    for (const RaidRun &run : plan.runs) {
        const RaidPiece &head = pieces[plan.order[run.first]];
        if (head.file != os::kNoHandle)
            plan.batch.push_back({head.file, gather.subspan(run.gather, run.end - run.first),
                                  head.memberOffset + head.from, -1});
    }
    os::readBatch(plan.batch);
    std::size_t batched = 0;
    for (const RaidRun &run : plan.runs) {
        const RaidPiece &head = pieces[plan.order[run.first]];
        bool whole = false;
        if (head.file != os::kNoHandle)
            whole = plan.batch[batched++].got == static_cast<std::int64_t>(run.total);
        else if (run.end - run.first > 1 && head.source)
            whole = head.source->readScattered(gather.subspan(run.gather, run.end - run.first),
                                               head.memberOffset + head.from).bytes == run.total;
        for (std::size_t k = run.first; k < run.end; ++k) {
            RaidPiece &piece = pieces[plan.order[k]];
            piece.ok = whole || readStripePart(piece.source, destination + piece.at, stripe, piece.memberOffset,
                                               piece.from, piece.want);
        }
    }
}

// The bytes a rebuild needs from one present member: those of a piece
// already read for the output when one covers them, else nullptr.
const std::uint8_t *alreadyRead(const std::vector<RaidPiece> &pieces, std::size_t rebuilt, const ByteSource *source,
                                const std::uint8_t *destination) {
    const RaidPiece &target = pieces[rebuilt];
    auto covers = [&](const RaidPiece &p) {
        return p.source == source && !p.rebuild && !p.parity && p.ok && p.from <= target.from &&
               p.from + p.want >= target.from + target.want;
    };
    // Pieces of one row share its member offset and lie next to each other.
    for (std::size_t k = rebuilt; k-- > 0 && pieces[k].memberOffset == target.memberOffset;)
        if (covers(pieces[k]))
            return destination + pieces[k].at + (target.from - pieces[k].from);
    for (std::size_t k = rebuilt + 1; k < pieces.size() && pieces[k].memberOffset == target.memberOffset; ++k)
        if (covers(pieces[k]))
            return destination + pieces[k].at + (target.from - pieces[k].from);
    return nullptr;
}

// The first P member of a row, or nullptr.
const RaidMember *parityOf(const RaidRow &row) {
    for (const auto &[column, member] : row)
        if (member.role == kRoleP && !member.missing)
            return &member;
    return nullptr;
}

// The missing data stripe is the XOR of every present member but Q. Only the
// wanted bytes are rebuilt, in their place in the destination, which holds
// P's bytes already; members whose bytes the output holds are not read again.
bool rebuildPiece(const std::vector<RaidPiece> &pieces, std::size_t index, std::uint8_t *destination, std::uint32_t stripe) {
    const RaidPiece &piece = pieces[index];
    if (index + 1 >= pieces.size() || !pieces[index + 1].ok)
        return false;
    std::uint8_t *out = destination + piece.at;
    // Bytes from the output are folded in up to three at a time.
    const std::uint8_t *pending[2] = {};
    std::size_t count = 0;
    for (const auto &[column, member] : *piece.rebuild) {
        if (member.missing || member.role == kRoleQ || &member == piece.parityMember)
            continue;
        if (const std::uint8_t *bytes = alreadyRead(pieces, index, member.source.get(), destination)) {
            if (count < 2) {
                pending[count++] = bytes;
            } else {
                xorInto(out, pending[0], pending[1], bytes, piece.want);
                count = 0;
            }
            continue;
        }
        std::uint8_t *other = scratch(1, stripe).data();
        if (!readStripePart(member.source.get(), other, stripe, piece.memberOffset, piece.from, piece.want))
            return false;
        xorInto(out, other, piece.want);
    }
    if (count == 2)
        xorInto(out, pending[0], pending[1], piece.want);
    else if (count == 1)
        xorInto(out, pending[0], piece.want);
    return true;
}

// Reads and rebuilds pieces [lo, hi): stripes that lie back to back on one
// member form a run, read with one call; then each missing stripe is
// rebuilt. A range holds whole rows, so a rebuild finds the row's other
// pieces inside it.
void readPieces(std::vector<RaidPiece> &pieces, std::size_t lo, std::size_t hi, RaidReads &plan,
                std::uint8_t *destination, std::uint32_t stripe) {
    plan.order.clear();
    for (auto i = static_cast<std::uint32_t>(lo); i < hi; ++i)
        if (!pieces[i].rebuild)
            plan.order.push_back(i);
    std::sort(plan.order.begin(), plan.order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const RaidPiece &x = pieces[a], &y = pieces[b];
        return x.source != y.source ? std::less<const ByteSource *>()(x.source, y.source)
                                    : x.memberOffset + x.from < y.memberOffset + y.from;
    });
    plan.runs.clear();
    plan.gather.clear();
    for (std::size_t runStart = 0; runStart < plan.order.size();) {
        RaidRun run{runStart, runStart, plan.gather.size(), 0};
        for (; run.end < plan.order.size(); ++run.end) {
            const RaidPiece &next = pieces[plan.order[run.end]];
            if (run.end > run.first) {
                const RaidPiece &last = pieces[plan.order[run.end - 1]];
                if (next.source != last.source || next.memberOffset + next.from != last.memberOffset + last.from + last.want)
                    break;
            }
            plan.gather.push_back(std::span(reinterpret_cast<std::byte *>(destination + next.at), next.want));
            run.total += next.want;
        }
        plan.runs.push_back(run);
        runStart = run.end;
    }
    readRuns(pieces, plan, destination, stripe);
    for (std::size_t i = lo; i < hi; ++i)
        if (pieces[i].rebuild)
            pieces[i].ok = rebuildPiece(pieces, i, destination, stripe);
}

// The back half of a rebuilding read, for the helper thread.
struct RaidShare {
    std::vector<RaidPiece> *pieces;
    std::size_t lo, hi;
    std::uint8_t *destination;
    std::uint32_t stripe;
    RaidReads reads;

    static void run(void *context) {
        auto *share = static_cast<RaidShare *>(context);
        readPieces(*share->pieces, share->lo, share->hi, share->reads, share->destination, share->stripe);
    }
};

// A rebuilding read is split at a row boundary near its middle when it is
// this long: the XOR and the scattered reads of one thread fall behind plain
// reads of the members, and two threads read and rebuild their halves at once.
constexpr std::uint32_t kSharedReadBytes = 512u << 10;

// The first piece of the back half, or 0 when the read stays on one thread.
std::size_t shareSplit(const std::vector<RaidPiece> &pieces, std::uint32_t planned) {
    if (planned < kSharedReadBytes || std::none_of(pieces.begin(), pieces.end(), [](const RaidPiece &p) { return p.rebuild; }))
        return 0;
    std::size_t split = 0;
    for (std::size_t i = 1; i < pieces.size() && pieces[i].at <= planned / 2; ++i)
        if (pieces[i].memberOffset != pieces[i - 1].memberOffset)
            split = i;
    return split;
}

// Reads pieces [0, split) here and the rest on this thread's helper; false,
// with nothing read, while the helper is left out.
bool readWithHelper(RaidPlan &plan, std::size_t split, std::uint8_t *destination, std::uint32_t stripe) {
    thread_local HelperThread helper;
    thread_local RaidShare share;
    if (!helper.worthTrying())
        return false;
    share.pieces = &plan.pieces;
    share.lo = split;
    share.hi = plan.pieces.size();
    share.destination = destination;
    share.stripe = stripe;
    helper.post(&RaidShare::run, &share);
    readPieces(plan.pieces, 0, split, plan.reads, destination, stripe);
    helper.finish();
    return true;
}

std::uint32_t readRaid(const Device &device, std::uint8_t *destination, std::uint32_t length, std::int64_t offset) {
    const std::uint32_t stripe = device.stripeSize;
    if (stripe == 0 || device.raidRowBytes == 0 || device.raidCycleBytes == 0 || device.raidRows.empty())
        return 0;
    if (device.raidEnd > 0) {
        if (offset >= device.raidEnd)
            return 0;
        length = static_cast<std::uint32_t>(std::min<std::int64_t>(length, device.raidEnd - offset));
    }
    const std::uint64_t o = static_cast<std::uint64_t>(offset);
    const std::uint64_t c = o % device.raidCycleBytes;
    // Rows after row 0 may hold more data than it does; an offset past the
    // last row key reads nothing rather than a row of a wrapped number.
    const std::uint64_t rowIndex = c / device.raidRowBytes;
    if (rowIndex > std::numeric_limits<std::uint16_t>::max())
        return 0;
    const auto rowNumber = static_cast<std::uint16_t>(rowIndex);
    const std::uint64_t r = c % device.raidRowBytes;
    const auto column = static_cast<std::uint16_t>(r / stripe);
    const auto inStripe = static_cast<std::uint32_t>(r % stripe);
    const std::int64_t base = static_cast<std::int64_t>(o / device.raidRowBytes) * stripe + device.memberStart;

    auto rowIt = device.raidRows.find(RaidRowKey{rowNumber, 0});
    if (rowIt == device.raidRows.end())
        return 0;
    auto memberIt = rowIt->second.find(column);
    if (memberIt == rowIt->second.end())
        return 0;

    // Plan: walk the layout as the data runs, stopping where a stripe can
    // neither be read nor rebuilt.
    RaidPlan &plan = raidPlan();
    plan.pieces.clear();
    std::uint32_t planned = 0;
    bool first = true;
    std::int64_t k = 0;
    std::size_t rowsWithoutData = 0;
    while (planned < length) {
        const std::int64_t memberOffset = base + k * static_cast<std::int64_t>(stripe);
        bool copied = false;
        bool blocked = false;
        for (; memberIt != rowIt->second.end() && planned < length; ++memberIt) {
            const RaidMember &member = memberIt->second;
            if (member.role != kRoleData)
                continue;
            if (member.missing && rowIt->first.rebuildMode != 1) {
                blocked = true;
                break;
            }
            const std::uint32_t from = first ? inStripe : 0;
            const std::uint32_t want = std::min(stripe - from, length - planned);
            if (!member.missing) {
                plan.pieces.push_back({member.source.get(), member.file, memberOffset, from, want, planned, nullptr, nullptr,
                                       false, false});
            } else {
                const RaidMember *p = parityOf(rowIt->second);
                if (!p) {
                    blocked = true;
                    break;
                }
                plan.pieces.push_back({member.source.get(), member.file, memberOffset, from, want, planned, &rowIt->second, p,
                                       false, false});
                plan.pieces.push_back({p->source.get(), p->file, memberOffset, from, want, planned, nullptr, nullptr, true, false});
            }
            planned += want;
            first = false;
            copied = true;
        }
        if (blocked || planned == length)
            break;
        // A hand-made layout may have rows without data: a full turn of the
        // layout without copying anything ends the read.
        rowsWithoutData = copied ? 0 : rowsWithoutData + 1;
        if (rowsWithoutData >= device.raidRows.size())
            break;
        if (++rowIt == device.raidRows.end())
            rowIt = device.raidRows.begin();
        memberIt = rowIt->second.begin();
        ++k;
    }

    const std::size_t split = shareSplit(plan.pieces, planned);
    if (split == 0 || !readWithHelper(plan, split, destination, stripe))
        readPieces(plan.pieces, 0, plan.pieces.size(), plan.reads, destination, stripe);

    // The bytes delivered run up to the first stripe that failed.
    for (const RaidPiece &piece : plan.pieces)
        if (!piece.ok)
            return piece.at;
    return planned;
}

// The extent holding the volume byte at, and that byte's offset on the
// extent's member; nullptr when no extent holds it.
const LvSegment *locateSegment(const Device &device, std::int64_t at, std::int64_t &memberOffset) {
    const std::int64_t index = at / segmentSize;
    const LvSegment *segment = nullptr;
    std::int64_t base = 0; // member offset of the segment's first byte
    if (!device.lvRuns.empty()) {
        auto run = std::lower_bound(device.lvRuns.begin(), device.lvRuns.end(), index,
                                    [](const LvRun &r, std::int64_t i) { return r.segment < i; });
        if (run == device.lvRuns.end() || run->segment != index || run->extent >= device.segments.size())
            return nullptr;
        segment = &device.segments[run->extent];
        if (__builtin_add_overflow(segment->start, run->physical, &base))
            return nullptr;
    } else {
        for (const LvSegment &candidate : device.segments)
            if (index >= candidate.firstSegment && index <= candidate.lastSegment) {
                segment = &candidate;
                break;
            }
        if (!segment)
            return nullptr;
        if (__builtin_sub_overflow(index, static_cast<std::int64_t>(segment->firstSegment), &base) ||
            __builtin_mul_overflow(base, segmentSize, &base) || __builtin_add_overflow(base, segment->start, &base) ||
            __builtin_add_overflow(base, lvmDataOffset, &base))
            return nullptr;
    }
    if (__builtin_add_overflow(base, at % segmentSize, &memberOffset))
        return nullptr;
    return segment;
}

// Each piece of the read stays inside one segment and goes to the extent
// that holds that segment, so a read across an extent boundary continues on
// the next extent instead of running on past the end of the first.
std::uint32_t readLogicalVolume(const Device &device, void *destination, std::uint32_t length, std::int64_t offset) {
    auto *out = static_cast<std::uint8_t *>(destination);
    std::uint32_t done = 0;
    while (done < length) {
        const std::int64_t at = offset + done;
        std::int64_t memberOffset = 0;
        const LvSegment *segment = locateSegment(device, at, memberOffset);
        if (!segment || !segment->member)
            return done;
        DeviceHandle inner;
        inner.device = segment->member;
        if (isFileKind(segment->member->kind) && !segment->member->source)
            inner.handle = segment->handle;
        const std::int64_t toSegmentEnd = segmentSize - at % segmentSize;
        const auto piece = static_cast<std::uint32_t>(std::min<std::int64_t>(length - done, toSegmentEnd));
        NestingGuard guard;
        if (!guard.ok)
            return done;
        const std::uint32_t got = readDevice(inner, out + done, piece, memberOffset);
        done += got;
        if (got < piece)
            return done;
    }
    return done;
}

} // namespace

int openDevice(DeviceHandle &handle, std::uint32_t /*access*/, int open) {
    clearReadFailure();
    if (!handle.device)
        return 0;
    Device &device = *handle.device;
    if (device.source)
        return 1;
    if (!open) {
        if (isFileKind(device.kind)) {
            if (handle.handle != os::kNoHandle)
                os::close(handle.handle);
            handle.handle = os::kNoHandle;
        } else if (device.kind == DeviceKind::VirtualRaid) {
            closeRaid(device);
        } else if (device.kind == DeviceKind::LogicalVolume) {
            closeLogicalVolume(device);
        }
        return 1;
    }
    switch (device.kind) {
    case DeviceKind::PhysicalDisk:
    case DeviceKind::ImageFile:
        handle.handle = os::openRead(device.path);
        return handle.handle == os::kNoHandle ? 0 : 1;
    case DeviceKind::VirtualRaid:
        return openRaid(device);
    case DeviceKind::LogicalVolume:
        return openLogicalVolume(device);
    }
    return 0;
}

int closeDevice(DeviceHandle &handle) { return openDevice(handle, 0, 0); }

std::uint32_t readDevice(const DeviceHandle &handle, void *destination, std::uint32_t length,
                         std::int64_t offset) {
    clearReadFailure();
    // The contract is checked here, once, for every kind of device.
    if (!handle.device || !destination || length == 0 || offset < 0 ||
        offset > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(length))
        return 0;
    const Device &device = *handle.device;
    if (device.source) {
        auto out = std::span<std::byte>(static_cast<std::byte *>(destination), length);
        return static_cast<std::uint32_t>(readChecked(*device.source, out, offset).bytes);
    }
    switch (device.kind) {
    case DeviceKind::PhysicalDisk:
    case DeviceKind::ImageFile:
        return readFile(handle.handle, destination, length, offset);
    case DeviceKind::VirtualRaid:
        return readRaid(device, static_cast<std::uint8_t *>(destination), length, offset);
    case DeviceKind::LogicalVolume:
        return readLogicalVolume(device, destination, length, offset);
    }
    return 0;
}

bool readDevicePieces(const DeviceHandle &handle, std::span<const DevicePiece> pieces) {
    const os::Handle file = plainHandle(handle);
    if (file == os::kNoHandle) {
        for (const DevicePiece &piece : pieces)
            if (piece.bytes.empty() || piece.bytes.size() > std::numeric_limits<std::uint32_t>::max() ||
                readDevice(handle, piece.bytes.data(), static_cast<std::uint32_t>(piece.bytes.size()), piece.offset) !=
                    piece.bytes.size())
                return false;
        return true;
    }
    // Reused by every batch of this thread.
    thread_local std::vector<os::BatchRead> batch;
    batch.clear();
    for (const DevicePiece &piece : pieces) {
        if (piece.offset < 0 || piece.bytes.empty())
            return false;
        batch.push_back({file, std::span(&piece.bytes, 1), piece.offset, -1});
    }
    os::readBatch(batch);
    return std::all_of(batch.begin(), batch.end(), [](const os::BatchRead &read) {
        return read.got == static_cast<std::int64_t>(read.pieces.front().size());
    });
}

PlainFile plainFileOf(const DeviceHandle &handle) {
    const os::Handle file = plainHandle(handle);
    if (file == os::kNoHandle)
        return {};
    if (handle.device->source)
        return {file, handle.device->source->size()};
    const std::int64_t size = os::sizeOf(file);
    return size > 0 ? PlainFile{file, size} : PlainFile{};
}

} // namespace ks
