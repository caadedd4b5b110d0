#include "raid/detect.h"

#include "base/bytes.h"
#include "raid/ddf_metadata.h"
#include "raid/md_superblock.h"
#include "storage/image.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <tuple>

namespace ks {

std::string_view raidCertaintyName(RaidCertainty certainty) {
    switch (certainty) {
    case RaidCertainty::Certain: return "certain";
    case RaidCertainty::Probable: return "probable";
    case RaidCertainty::Weak: return "weak";
    }
    return {};
}

namespace {

constexpr std::uint32_t kSector = 512;
constexpr int kMinStripeIndex = 3;  // 4 KiB
constexpr int kMaxStripeIndex = 13; // 4 MiB
constexpr std::uint32_t kDelays[] = {2, 4, 8, 16, 32, 64};
constexpr std::size_t kMaxSlots = 16;
constexpr std::uint32_t kChunk = 1u << 20;
// Orders are tried exhaustively up to this many members (7! = 5040).
constexpr std::size_t kMaxExhaustiveSlots = 7;
constexpr std::uint32_t kLvmMagic = 0xC001D00D;
constexpr std::uint32_t kFsInfoMagic = 0x2FABF15E;
constexpr std::int64_t kLvmHeaderOffset = 1 << 20;
constexpr std::int64_t kFsInfoOffset = 0x1300000; // 17 MiB to logical 0, then 2 MiB

enum SectorKind : std::uint8_t { kZero = 0, kText = 1, kBinary = 2 };

bool zeroSector(const std::uint8_t *p) {
    std::uint64_t any = 0;
    for (std::size_t i = 0; i < kSector; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        any |= w;
    }
    return any == 0;
}

SectorKind classify(const std::uint8_t *p) {
    if (zeroSector(p))
        return kZero;
    std::size_t zero = 0, text = 0;
    for (std::size_t i = 0; i < kSector; ++i) {
        const std::uint8_t b = p[i];
        zero += b == 0;
        text += (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\r' || b == '\t';
    }
    if (zero == kSector)
        return kZero;
    return text * 10 >= kSector * 9 ? kText : kBinary;
}

// An MBR (or the protective MBR of a GPT disk): the signature, boot flags of
// 0 or 0x80, and at least one entry with a type, a start and a length.
bool looksLikeMbr(const std::uint8_t *p) {
    if (p[510] != 0x55 || p[511] != 0xAA)
        return false;
    const ByteView v(p, kSector);
    int used = 0;
    for (int e = 0; e < 4; ++e) {
        const std::size_t at = 446 + 16 * static_cast<std::size_t>(e);
        const std::uint8_t boot = v.u8(at);
        if (boot != 0 && boot != 0x80)
            return false;
        if (v.u8(at + 4) == 0)
            continue;
        if (v.le32(at + 8) == 0 || v.le32(at + 12) == 0)
            return false;
        ++used;
    }
    return used > 0;
}

// ---------------------------------------------------------------- members

struct Members {
    std::vector<std::unique_ptr<Device>> devices; // null for absent slots
    std::vector<DeviceHandle> handles;
    std::vector<std::int64_t> sizes;
    std::vector<bool> present;
    std::uint64_t bytesRead = 0;
    int absentCount = 0;
    int absent = -1; // the absent slot when exactly one is absent
    // Sectors read for the anchor checks, which many hypotheses share.
    std::map<std::pair<std::size_t, std::int64_t>, std::array<std::uint8_t, kSector>> sectors;

    Members() = default;
    Members(const Members &) = delete;
    Members &operator=(const Members &) = delete;
    ~Members() {
        for (DeviceHandle &h : handles)
            if (h.device)
                closeDevice(h);
    }
    std::size_t size() const { return present.size(); }

    // Reads n bytes; what lies past the member's end or fails reads as zero.
    void read(std::size_t slot, std::int64_t offset, std::uint8_t *out, std::uint32_t n) {
        std::memset(out, 0, n);
        if (!present[slot] || offset < 0 || offset >= sizes[slot])
            return;
        const auto want = static_cast<std::uint32_t>(std::min<std::int64_t>(n, sizes[slot] - offset));
        const std::uint32_t got = readDevice(handles[slot], out, want, offset);
        bytesRead += got;
    }
};

// ---------------------------------------------------------------- summary

// Per 512-byte sector of every member, from each member's offset 0.
struct Summary {
    std::size_t slots = 0;
    std::uint64_t sectors = 0;
    std::vector<std::uint16_t> nz;    // bit s: slot s's sector is not zero
    std::vector<std::uint8_t> kinds;  // [sector * slots + slot]
    std::vector<std::uint8_t> xorZero; // the present members XOR to zero
    std::vector<std::int8_t> q;       // the slot equal to the XOR of all others' XOR, or -1
    std::vector<std::pair<std::size_t, std::int64_t>> mapHits; // (slot, offset) of MBR-like sectors
    bool virtualSlot = false;         // the absent slot holds the XOR of the present ones
    std::uint64_t nonzero = 0, parityRows = 0, qRows = 0, multi = 0;
};

// Adds sectors up to `to` bytes of every member.
void extendSummary(Members &m, Summary &s, std::uint64_t to, const JobProgress &progress, std::uint64_t &done,
                   std::uint64_t total, const std::atomic<bool> &cancel) {
    const std::size_t n = m.size();
    s.slots = n;
    s.virtualSlot = m.absentCount == 1 && n >= 3;
    std::uint64_t from = s.sectors * kSector;
    // Buffers of one chunk, or of all that is left when that is less.
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to > from ? to - from : 0));
    std::vector<std::vector<std::uint8_t>> buf(n, std::vector<std::uint8_t>(chunk));
    std::vector<std::uint8_t> x(chunk);
    while (from < to && !cancel.load()) {
        const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(kChunk, to - from));
        std::fill(x.begin(), x.begin() + len, 0);
        for (std::size_t slot = 0; slot < n; ++slot) {
            if (!m.present[slot])
                continue;
            m.read(slot, static_cast<std::int64_t>(from), buf[slot].data(), len);
            for (std::uint32_t i = 0; i + 8 <= len; i += 8) {
                std::uint64_t a, b;
                std::memcpy(&a, x.data() + i, 8);
                std::memcpy(&b, buf[slot].data() + i, 8);
                a ^= b;
                std::memcpy(x.data() + i, &a, 8);
            }
        }
        if (s.virtualSlot)
            std::copy(x.begin(), x.begin() + len, buf[static_cast<std::size_t>(m.absent)].begin());
        const std::uint32_t count = len / kSector;
        for (std::uint32_t k = 0; k < count; ++k) {
            const std::size_t at = std::size_t{k} * kSector;
            std::uint16_t mask = 0;
            int nonzeroSlots = 0;
            for (std::size_t slot = 0; slot < n; ++slot) {
                const bool real = m.present[slot] || (s.virtualSlot && static_cast<int>(slot) == m.absent);
                const SectorKind kind = real ? classify(buf[slot].data() + at) : kZero;
                s.kinds.push_back(kind);
                if (kind != kZero) {
                    mask = static_cast<std::uint16_t>(mask | (1u << slot));
                    ++nonzeroSlots;
                    if (from + at < (std::uint64_t{256} << 20) && looksLikeMbr(buf[slot].data() + at))
                        s.mapHits.emplace_back(slot, static_cast<std::int64_t>(from + at));
                }
            }
            const bool xz = zeroSector(x.data() + at);
            std::int8_t qs = -1;
            if (!xz && !s.virtualSlot && m.absentCount == 0 && nonzeroSlots >= 3)
                for (std::size_t slot = 0; slot < n && qs < 0; ++slot)
                    if (std::memcmp(buf[slot].data() + at, x.data() + at, kSector) == 0)
                        qs = static_cast<std::int8_t>(slot);
            s.nz.push_back(mask);
            s.xorZero.push_back(xz ? 1 : 0);
            s.q.push_back(qs);
            if (mask != 0) {
                ++s.nonzero;
                s.parityRows += xz && nonzeroSlots >= 2;
                s.qRows += qs >= 0;
                s.multi += nonzeroSlots >= 2;
            }
        }
        s.sectors += count;
        from += len;
        done += len;
        progress.position(static_cast<std::uint32_t>(std::min<std::uint64_t>(600, done * 600 / std::max<std::uint64_t>(1, total))));
    }
}

// ---------------------------------------------------------------- layouts

struct Model {
    RaidLevel level = RaidLevel::Striped;
    ParityLayout layout = ParityLayout::LeftSymmetric;
    std::uint32_t delay = 0;
    LayoutTable table;
    std::size_t rows = 0, columns = 0, dataPerRow = 0;
    std::vector<int> pCol, qCol;               // per row; -1 none
    std::vector<std::vector<int>> dataCols;    // per row, in reading order
};

// Reading order and roles of a table, as the stripe map compiles it.
bool describeTable(Model &model) {
    const LayoutTable &t = model.table;
    if (t.rows.empty() || t.columns == 0)
        return false;
    model.rows = t.rows.size();
    model.columns = t.columns;
    std::size_t d = 0;
    for (const std::string &cell : t.rows[0])
        d += parseCell(cell).kind == CellKind::Data;
    if (d == 0)
        return false;
    model.dataPerRow = d;
    model.pCol.assign(model.rows, -1);
    model.qCol.assign(model.rows, -1);
    model.dataCols.assign(model.rows, {});
    for (std::size_t r = 0; r < model.rows; ++r) {
        std::map<std::uint32_t, int> byKey;
        for (std::size_t c = 0; c < t.columns; ++c) {
            const Cell cell = parseCell(t.rows[r][c]);
            if (cell.kind == CellKind::P)
                model.pCol[r] = static_cast<int>(c);
            else if (cell.kind == CellKind::Q)
                model.qCol[r] = static_cast<int>(c);
            else
                byKey.emplace(cell.number % d, static_cast<int>(c));
        }
        if (byKey.size() != d)
            return false;
        for (const auto &[key, column] : byKey)
            model.dataCols[r].push_back(column);
    }
    return true;
}

std::vector<Model> modelsFor(std::size_t n, const std::set<RaidLevel> &levels) {
    std::vector<Model> models;
    auto add = [&](RaidLevel level, ParityLayout layout, std::uint32_t delay) {
        Model m;
        m.level = level;
        m.layout = layout;
        m.delay = delay;
        if (generateLayout(m.table, n, level, layout, delay) && describeTable(m))
            models.push_back(std::move(m));
    };
    if (levels.count(RaidLevel::Striped) && n >= 2)
        add(RaidLevel::Striped, ParityLayout::LeftSymmetric, 0);
    if (n < 3)
        return models;
    if (levels.count(RaidLevel::DedicatedParity))
        add(RaidLevel::DedicatedParity, ParityLayout::LeftSymmetric, 0);
    for (int l = 0; l < kParityLayoutCount; ++l) {
        const auto layout = static_cast<ParityLayout>(l);
        if (levels.count(RaidLevel::RotatingParity))
            add(RaidLevel::RotatingParity, layout, 0);
        if (levels.count(RaidLevel::DualParity) && n >= 4)
            add(RaidLevel::DualParity, layout, 0);
        if (levels.count(RaidLevel::DelayedParity))
            for (std::uint32_t delay : kDelays)
                add(RaidLevel::DelayedParity, layout, delay);
    }
    return models;
}

// ---------------------------------------------------------------- row statistics

// The summary cut into stripe rows of one size from one member start.
struct RowStats {
    std::size_t rows = 0, slots = 0;
    std::vector<std::uint32_t> zeroInParity; // [row*slots+slot] sectors where the row XORs to zero and slot is zero
    std::vector<std::uint32_t> zeroInQ;      // sectors with a Q match where slot is zero
    std::vector<std::uint32_t> qCount;       // sectors where slot equals the XOR of all
    std::vector<std::uint32_t> qTotal;       // [row]
    std::vector<std::uint8_t> startKind, endKind;
    // Kind changes between neighbouring sectors inside the stripes.
    std::uint64_t inside = 0;
};

RowStats rowStats(const Summary &s, std::int64_t start, std::uint32_t stripe) {
    RowStats st;
    st.slots = s.slots;
    const std::uint64_t first = static_cast<std::uint64_t>(start) / kSector;
    const std::uint64_t per = stripe / kSector;
    if (s.sectors <= first)
        return st;
    st.rows = static_cast<std::size_t>((s.sectors - first) / per);
    const std::size_t n = s.slots;
    st.zeroInParity.assign(st.rows * n, 0);
    st.zeroInQ.assign(st.rows * n, 0);
    st.qCount.assign(st.rows * n, 0);
    st.qTotal.assign(st.rows, 0);
    st.startKind.assign(st.rows * n, 0);
    st.endKind.assign(st.rows * n, 0);
    const std::uint16_t full = static_cast<std::uint16_t>((1u << n) - 1);
    for (std::size_t j = 0; j < st.rows; ++j) {
        const std::uint64_t a = first + j * per;
        for (std::size_t slot = 0; slot < n; ++slot) {
            st.startKind[j * n + slot] = s.kinds[a * n + slot];
            st.endKind[j * n + slot] = s.kinds[(a + per - 1) * n + slot];
            for (std::uint64_t t = a; t + 1 < a + per; ++t)
                st.inside += s.kinds[t * n + slot] != s.kinds[(t + 1) * n + slot];
        }
        for (std::uint64_t t = a; t < a + per; ++t) {
            const std::uint16_t mask = s.nz[t];
            if (mask == 0)
                continue;
            if (s.xorZero[t] && mask != full) {
                for (std::size_t slot = 0; slot < n; ++slot)
                    st.zeroInParity[j * n + slot] += !(mask >> slot & 1u);
            }
            if (s.q[t] >= 0) {
                ++st.qTotal[j];
                st.qCount[j * n + static_cast<std::size_t>(s.q[t])]++;
                if (mask != full)
                    for (std::size_t slot = 0; slot < n; ++slot)
                        st.zeroInQ[j * n + slot] += !(mask >> slot & 1u);
            }
        }
    }
    return st;
}

// Whether the kind changes where one stripe ends and the next begins. Read
// in the right order, a device changes between zeros, text and other data
// only where its contents do; a wrong order or stripe size adds changes.
int joins(std::uint8_t end, std::uint8_t start) { return end != start ? 1 : 0; }

struct Joins {
    std::size_t rows = 0, slots = 0;
    std::vector<int> within, across; // [(r*slots+a)*slots+b]
};

Joins joinsFor(const RowStats &st, std::size_t tableRows) {
    Joins jn;
    jn.rows = tableRows;
    jn.slots = st.slots;
    const std::size_t n = st.slots;
    jn.within.assign(tableRows * n * n, 0);
    jn.across.assign(tableRows * n * n, 0);
    for (std::size_t j = 0; j < st.rows; ++j) {
        const std::size_t r = j % tableRows;
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = 0; b < n; ++b) {
                jn.within[(r * n + a) * n + b] += joins(st.endKind[j * n + a], st.startKind[j * n + b]);
                if (j + 1 < st.rows)
                    jn.across[(r * n + a) * n + b] += joins(st.endKind[j * n + a], st.startKind[(j + 1) * n + b]);
            }
    }
    return jn;
}

// ---------------------------------------------------------------- hypotheses

struct Hypothesis {
    const Model *model = nullptr;
    std::uint32_t stripe = 0;
    std::int64_t start = 0;
    std::vector<int> order; // column -> slot
    double parityCost = 0;  // share of informative sectors that contradict the parity places
    std::uint64_t informative = 0;
    long joinScore = 0;
    int anchors = 0;
    std::vector<std::string> anchorEvidence;
    RaidValidation validation;
    bool validated = false;
};

std::string hypothesisKey(const Hypothesis &h) {
    std::string key = fmt::format("{}/{}/{}/{}/{}/", static_cast<int>(h.model->level),
                                  static_cast<int>(h.model->layout), h.model->delay, h.stripe, h.start);
    for (int s : h.order)
        key += fmt::format("{},", s);
    return key;
}

// Reads the assembled device of a hypothesis straight from the members; a
// stripe on the absent member is the XOR of the row's data and P stripes.
class HypothesisReader {
public:
    HypothesisReader(Members &m, const Hypothesis &h) : m_(m), h_(h) {}

    bool read(std::int64_t offset, std::uint8_t *out, std::uint32_t n) {
        const Model &model = *h_.model;
        const std::uint64_t stripe = h_.stripe;
        const std::uint64_t rowBytes = stripe * model.dataPerRow;
        const std::uint64_t cycle = rowBytes * model.rows;
        std::uint64_t o = static_cast<std::uint64_t>(offset);
        while (n > 0) {
            const std::uint64_t c = o % cycle;
            const std::size_t r = static_cast<std::size_t>(c / rowBytes);
            const std::size_t key = static_cast<std::size_t>((c % rowBytes) / stripe);
            const std::uint64_t inStripe = o % stripe;
            const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, stripe - inStripe));
            const std::int64_t memberOffset =
                static_cast<std::int64_t>((o / rowBytes) * stripe + inStripe) + h_.start;
            const int column = model.dataCols[r][key];
            const int slot = h_.order[static_cast<std::size_t>(column)];
            if (!m_.present[static_cast<std::size_t>(slot)] && model.level == RaidLevel::Striped)
                return false;
            if (m_.present[static_cast<std::size_t>(slot)]) {
                cachedRead(static_cast<std::size_t>(slot), memberOffset, out, piece);
            } else {
                std::memset(out, 0, piece);
                std::vector<std::uint8_t> other(piece);
                for (std::size_t col = 0; col < model.columns; ++col) {
                    if (static_cast<int>(col) == column || static_cast<int>(col) == model.qCol[r])
                        continue;
                    const int s = h_.order[col];
                    if (!m_.present[static_cast<std::size_t>(s)])
                        return false;
                    cachedRead(static_cast<std::size_t>(s), memberOffset, other.data(), piece);
                    for (std::uint32_t i = 0; i < piece; ++i)
                        out[i] ^= other[i];
                }
            }
            out += piece;
            n -= piece;
            o += piece;
        }
        return true;
    }

private:
    void cachedRead(std::size_t slot, std::int64_t offset, std::uint8_t *out, std::uint32_t n) {
        if (n != kSector || offset % kSector != 0) {
            m_.read(slot, offset, out, n);
            return;
        }
        auto [it, added] = m_.sectors.try_emplace({slot, offset});
        if (added)
            m_.read(slot, offset, it->second.data(), kSector);
        std::memcpy(out, it->second.data(), kSector);
    }

    Members &m_;
    const Hypothesis &h_;
};

// Partition starts from an MBR or a GPT at the assembled device's start;
// a volume header right at the start counts as one partition at 0.
void scoreAnchors(Members &m, Hypothesis &h) {
    HypothesisReader reader(m, h);
    std::array<std::uint8_t, kSector> sector{};
    std::vector<std::int64_t> starts;
    h.anchors = 0;
    h.anchorEvidence.clear();
    if (!reader.read(0, sector.data(), kSector))
        return;
    if (looksLikeMbr(sector.data())) {
        h.anchors += 1;
        const ByteView v(sector.data(), kSector);
        bool gpt = false;
        for (int e = 0; e < 4; ++e) {
            const std::size_t at = 446 + 16 * static_cast<std::size_t>(e);
            const std::uint8_t type = v.u8(at + 4);
            if (type == 0xEE)
                gpt = true;
            else if (type != 0)
                starts.push_back(std::int64_t{v.le32(at + 8)} * kSector);
        }
        if (gpt && reader.read(kSector, sector.data(), kSector) && ByteView(sector.data(), kSector).matches(0, "EFI PART")) {
            h.anchors += 1;
            const ByteView g(sector.data(), kSector);
            const std::uint64_t entriesLba = g.le64(72);
            const std::uint32_t count = std::min<std::uint32_t>(g.le32(80), 16);
            const std::uint32_t entrySize = g.le32(84);
            if (entrySize >= 128 && entrySize <= 4096 && entriesLba < (1u << 20)) {
                std::vector<std::uint8_t> entries(std::size_t{count} * entrySize);
                if (!entries.empty() &&
                    reader.read(static_cast<std::int64_t>(entriesLba * kSector), entries.data(),
                                static_cast<std::uint32_t>(entries.size()))) {
                    for (std::uint32_t e = 0; e < count; ++e) {
                        const ByteView en(entries.data() + std::size_t{e} * entrySize, entrySize);
                        const std::uint64_t firstLba = en.le64(32);
                        bool typed = false;
                        for (std::size_t i = 0; i < 16; ++i)
                            typed = typed || en.u8(i) != 0;
                        if (typed && firstLba > 0 && firstLba < (std::uint64_t{1} << 40))
                            starts.push_back(static_cast<std::int64_t>(firstLba * kSector));
                    }
                }
            }
        }
        h.anchorEvidence.push_back(gpt ? "GPT at the start" : "MBR at the start");
    } else {
        starts.push_back(0);
    }
    if (starts.size() > 4)
        starts.resize(4);
    for (std::int64_t p : starts) {
        if (reader.read(p + kLvmHeaderOffset, sector.data(), kSector) &&
            ByteView(sector.data(), kSector).le32(0) == kLvmMagic) {
            h.anchors += 2;
            h.anchorEvidence.push_back(fmt::format("VMFS volume header at {}", p + kLvmHeaderOffset));
        }
        if (reader.read(p + kFsInfoOffset, sector.data(), kSector) &&
            ByteView(sector.data(), kSector).le32(0) == kFsInfoMagic) {
            h.anchors += 2;
            h.anchorEvidence.push_back(fmt::format("VMFS file-system record at {}", p + kFsInfoOffset));
        }
    }
}

// Every order of the slots (or, for large sets, the cheapest by parity
// alone) scored against one layout at one stripe size and start.
void scoreOrders(const Summary &sum, const Model &model, const RowStats &st, const Joins &jn,
                 std::int64_t start, std::uint32_t stripe, const std::set<std::size_t> &firstSlots, bool parityCosts,
                 std::vector<Hypothesis> &out) {
    const std::size_t n = model.columns;
    // colCost[c][slot]: contradicting sectors when slot sits in column c.
    std::vector<double> colCost(n * n, 0);
    std::uint64_t informative = 0;
    if (parityCosts) {
        const bool dual = model.level == RaidLevel::DualParity;
        for (std::size_t j = 0; j < st.rows; ++j) {
            const std::size_t r = j % model.rows;
            const int p = model.pCol[r];
            const int q = model.qCol[r];
            for (std::size_t slot = 0; slot < n; ++slot) {
                if (p >= 0)
                    colCost[static_cast<std::size_t>(p) * n + slot] +=
                        dual ? st.zeroInQ[j * n + slot] : st.zeroInParity[j * n + slot];
                if (q >= 0)
                    colCost[static_cast<std::size_t>(q) * n + slot] += st.qTotal[j] - st.qCount[j * n + slot];
            }
            if (p >= 0) {
                std::uint32_t most = 0;
                for (std::size_t slot = 0; slot < n; ++slot)
                    most = std::max(most, dual ? st.zeroInQ[j * n + slot] : st.zeroInParity[j * n + slot]);
                informative += most;
            }
            if (q >= 0)
                informative += st.qTotal[j];
        }
    }
    (void)sum;
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    struct Scored {
        double cost;
        long join;
        std::vector<int> order;
    };
    std::vector<Scored> scored;
    auto joinScore = [&](const std::vector<int> &o) {
        long total = 0;
        for (std::size_t r = 0; r < model.rows; ++r) {
            const auto &dc = model.dataCols[r];
            for (std::size_t i = 0; i + 1 < dc.size(); ++i)
                total += jn.within[(r * n + static_cast<std::size_t>(o[static_cast<std::size_t>(dc[i])])) * n +
                                   static_cast<std::size_t>(o[static_cast<std::size_t>(dc[i + 1])])];
            const auto &next = model.dataCols[(r + 1) % model.rows];
            total += jn.across[(r * n + static_cast<std::size_t>(o[static_cast<std::size_t>(dc.back())])) * n +
                               static_cast<std::size_t>(o[static_cast<std::size_t>(next.front())])];
        }
        return -static_cast<long>(st.inside) - total;
    };
    auto cost = [&](const std::vector<int> &o) {
        double c = 0;
        for (std::size_t col = 0; col < n; ++col)
            c += colCost[col * n + static_cast<std::size_t>(o[col])];
        return c;
    };
    const std::size_t firstColumn = static_cast<std::size_t>(model.dataCols[0][0]);
    if (n <= kMaxExhaustiveSlots) {
        double best = 1e300;
        std::vector<std::pair<double, std::vector<int>>> all;
        do {
            if (!firstSlots.empty() && !firstSlots.count(static_cast<std::size_t>(order[firstColumn])))
                continue;
            const double c = cost(order);
            best = std::min(best, c);
            all.emplace_back(c, order);
        } while (std::next_permutation(order.begin(), order.end()));
        const double tolerance = std::max(2.0, best * 0.05);
        for (auto &[c, o] : all)
            if (c <= best + tolerance)
                scored.push_back({c, joinScore(o), std::move(o)});
    } else {
        // Greedy: each column takes the cheapest slot still free.
        std::vector<bool> used(n, false);
        for (std::size_t col = 0; col < n; ++col) {
            int pick = -1;
            for (std::size_t slot = 0; slot < n; ++slot)
                if (!used[slot] && (pick < 0 || colCost[col * n + slot] < colCost[col * n + static_cast<std::size_t>(pick)]))
                    pick = static_cast<int>(slot);
            used[static_cast<std::size_t>(pick)] = true;
            order[col] = pick;
        }
        scored.push_back({cost(order), joinScore(order), order});
    }
    std::sort(scored.begin(), scored.end(), [](const Scored &a, const Scored &b) {
        return std::tie(a.cost, b.join) < std::tie(b.cost, a.join);
    });
    const std::size_t keep = std::min<std::size_t>(scored.size(), 6);
    for (std::size_t i = 0; i < keep; ++i) {
        Hypothesis h;
        h.model = &model;
        h.stripe = stripe;
        h.start = start;
        h.order = scored[i].order;
        h.informative = informative;
        h.parityCost = informative ? scored[i].cost / static_cast<double>(informative) : 0;
        h.joinScore = scored[i].join;
        out.push_back(std::move(h));
    }
}

// Whether the contents clearly speak for a over b: more anchors, parity
// places that fit clearly better, or clearly fewer kind changes.
bool preferred(const Hypothesis &a, const Hypothesis &b) {
    if (a.anchors != b.anchors)
        return a.anchors > b.anchors;
    if (a.informative >= 32 && b.parityCost - a.parityCost >= 0.05)
        return true;
    const long margin = std::max<long>(16, std::labs(a.joinScore) / 50);
    return a.parityCost <= b.parityCost + 0.01 && a.joinScore - b.joinScore >= margin;
}

RaidCandidate toCandidate(const Hypothesis &h, const Members &m) {
    RaidCandidate c;
    c.form.level = static_cast<int>(h.model->level);
    c.form.parityLayout = static_cast<int>(h.model->layout);
    c.form.stripeIndex = stripeIndexOfSize(h.stripe).value_or(kDefaultStripeIndex);
    c.form.memberStart = std::to_string(h.start);
    c.form.parityDelay = std::to_string(h.model->level == RaidLevel::DelayedParity ? h.model->delay : 16);
    c.form.table = h.model->table;
    for (std::size_t col = 0; col < h.order.size(); ++col) {
        const int slot = h.order[col];
        if (m.present[static_cast<std::size_t>(slot)]) {
            c.order.push_back(slot);
        } else {
            c.order.push_back(-1);
            c.absentColumn = static_cast<int>(col);
        }
    }
    c.validated = h.validated;
    if (h.informative > 0)
        c.evidence.push_back(fmt::format("parity places agree with {:.1f}% of {} telling sectors",
                                         100.0 * (1.0 - h.parityCost), h.informative));
    c.evidence.push_back(fmt::format("{} changes between zeros, text and data when read in this order", -h.joinScore));
    for (const std::string &e : h.anchorEvidence)
        c.evidence.push_back(e);
    if (!h.validation.evidence.empty())
        c.evidence.push_back(h.validation.evidence);
    c.score = h.validation.score * 100.0 + h.anchors * 10.0 - h.parityCost * 50.0;
    return c;
}

// ---------------------------------------------------------------- metadata

// How the roles a metadata format numbers (md's slots, DDF's sequence of
// physical disks) become the columns of a RAID window table.
struct RoleMapping {
    RaidLevel level = RaidLevel::Striped;
    ParityLayout layout = ParityLayout::LeftSymmetric;
    LayoutTable table;
    std::vector<int> columnOfRole; // role -> column of order
    int tolerated = 0;             // members that may be absent
    std::string custom;            // why the table is not the generated one
};

bool generateMapping(RoleMapping &map, std::size_t n, RaidLevel level, ParityLayout layout) {
    map.level = level;
    map.layout = layout;
    map.columnOfRole.resize(n);
    std::iota(map.columnOfRole.begin(), map.columnOfRole.end(), 0);
    map.tolerated = level == RaidLevel::Striped ? 0 : level == RaidLevel::DualParity ? 2 : 1;
    return generateLayout(map.table, n, level, layout, 0);
}

// Role r goes to column r-1, role 0 to the last column.
void turnRoles(RoleMapping &map) {
    const std::size_t n = map.columnOfRole.size();
    for (std::size_t role = 0; role < n; ++role)
        map.columnOfRole[role] = static_cast<int>((role + n - 1) % n);
}

std::optional<RoleMapping> mdMapping(const MdSuperblock &sb) {
    const std::size_t n = sb.raidDisks;
    RoleMapping map;
    // md parity algorithms 0..3: left asymmetric, right asymmetric, left
    // symmetric, right symmetric; 4 parity first, 5 parity last.
    static constexpr ParityLayout kLayouts[] = {ParityLayout::LeftAsymmetric, ParityLayout::RightAsymmetric,
                                                ParityLayout::LeftSymmetric, ParityLayout::RightSymmetric};
    switch (sb.level) {
    case 0:
        if (!generateMapping(map, n, RaidLevel::Striped, ParityLayout::LeftSymmetric))
            return std::nullopt;
        return map;
    case 4:
        if (!generateMapping(map, n, RaidLevel::DedicatedParity, ParityLayout::LeftSymmetric))
            return std::nullopt;
        return map;
    case 5:
        if (sb.layout <= 3) {
            if (!generateMapping(map, n, RaidLevel::RotatingParity, kLayouts[sb.layout]))
                return std::nullopt;
            return map;
        }
        if (sb.layout == 4 || sb.layout == 5) {
            if (!generateMapping(map, n, RaidLevel::DedicatedParity, ParityLayout::LeftSymmetric))
                return std::nullopt;
            if (sb.layout == 4) // parity on role 0: it goes to the last column
                turnRoles(map);
            return map;
        }
        return std::nullopt;
    case 6:
        if (sb.layout > 3 || !generateMapping(map, n, RaidLevel::DualParity, kLayouts[sb.layout]))
            return std::nullopt;
        if (map.layout == ParityLayout::LeftSymmetric) // the table's column c is role c+1
            turnRoles(map);
        if (map.layout == ParityLayout::LeftAsymmetric) {
            std::rotate(map.table.rows.rbegin(), map.table.rows.rbegin() + 1, map.table.rows.rend());
            map.custom = "custom table: the generated rows turned by one";
        }
        return map;
    default:
        return std::nullopt;
    }
}

// DDF levels and qualifiers. RAID 5 and 6 rotate as md's DDF layouts do:
// parity 0 with data restart is right asymmetric, N with data restart left
// asymmetric, N with data continuation left symmetric, where RAID 6 puts Q
// just before P, the window's left-symmetric dual parity with P and Q
// swapped. A mirror reads from its first column only.
std::optional<RoleMapping> ddfMapping(const DdfConfigRecord &r, std::string &why) {
    const std::size_t n = r.refs.size();
    RoleMapping map;
    auto unsupported = [&] {
        why = ddfLevelText(r.primaryLevel, r.qualifier) + fmt::format(" over {} disks is not a layout the RAID window builds", n);
        return std::nullopt;
    };
    const bool raid6 = r.primaryLevel == ddf::kRaid6;
    switch (r.primaryLevel) {
    case ddf::kRaid0:
    case ddf::kSingleDisk:
        if ((r.primaryLevel == ddf::kRaid0 && r.qualifier != 0) || (r.primaryLevel == ddf::kSingleDisk && n != 1))
            return unsupported();
        if (n == 1) {
            map.table.columns = 1;
            map.table.rows = {{"0"}};
            map.columnOfRole = {0};
            return map;
        }
        if (!generateMapping(map, n, RaidLevel::Striped, ParityLayout::LeftSymmetric))
            return unsupported();
        return map;
    case ddf::kRaid1:
        if (n < 2 || r.qualifier > 1)
            return unsupported();
        map.table.columns = 1;
        map.table.rows = {{"0"}};
        map.columnOfRole.resize(n);
        std::iota(map.columnOfRole.begin(), map.columnOfRole.end(), 0);
        map.tolerated = static_cast<int>(n) - 1;
        map.custom = fmt::format("mirror of {}: read from the first column, the others hold copies", n);
        return map;
    case ddf::kRaid4:
        if (n < 3 || r.qualifier > ddf::kParityLast ||
            !generateMapping(map, n, RaidLevel::DedicatedParity, ParityLayout::LeftSymmetric))
            return unsupported();
        if (r.qualifier == ddf::kParityFirst)
            turnRoles(map);
        return map;
    case ddf::kRaid5:
    case ddf::kRaid6: {
        const RaidLevel level = raid6 ? RaidLevel::DualParity : RaidLevel::RotatingParity;
        ParityLayout layout;
        if (r.qualifier == (raid6 ? ddf::kRaid6ZeroRestart : ddf::kRaid5ZeroRestart))
            layout = ParityLayout::RightAsymmetric;
        else if (r.qualifier == ddf::kNRestart)
            layout = ParityLayout::LeftAsymmetric;
        else if (r.qualifier == ddf::kNContinue)
            layout = ParityLayout::LeftSymmetric;
        else
            return unsupported();
        if (n < (raid6 ? 4u : 3u) || !generateMapping(map, n, level, layout))
            return unsupported();
        if (raid6 && layout == ParityLayout::LeftSymmetric) {
            for (auto &row : map.table.rows)
                for (std::string &cell : row)
                    cell = cell == "P" ? "Q" : cell == "Q" ? "P" : cell;
            map.custom = "custom table: Q before P in every row";
        }
        return map;
    }
    default:
        return unsupported();
    }
}

// The candidate of a mapping, given the slot of each role (-1 not found).
// Roles not found take the slots in spare, in order; a role on an absent
// slot is an absent column.
std::optional<RaidCandidate> placeRoles(const RoleMapping &map, const std::vector<int> &slotOfRole,
                                        std::vector<int> spare, const Members &m, std::uint32_t stripe,
                                        std::int64_t start, const std::string &what, std::string &why) {
    const auto stripeIndex = stripeIndexOfSize(stripe);
    if (!stripeIndex) {
        why = fmt::format("a stripe of {} bytes is not one the RAID window builds", stripe);
        return std::nullopt;
    }
    const std::size_t n = map.columnOfRole.size();
    RaidCandidate c;
    c.fromMetadata = true;
    c.form.level = static_cast<int>(map.level);
    c.form.parityLayout = static_cast<int>(map.layout);
    c.form.stripeIndex = *stripeIndex;
    c.form.memberStart = std::to_string(start);
    c.form.parityDelay = "16";
    c.form.table = map.table;
    c.order.assign(n, -1);
    for (std::size_t role = 0; role < n; ++role) {
        const auto column = static_cast<std::size_t>(map.columnOfRole[role]);
        int slot = slotOfRole[role];
        if (slot < 0 && !spare.empty()) {
            slot = spare.front();
            spare.erase(spare.begin());
        }
        if (slot >= 0 && m.present[static_cast<std::size_t>(slot)])
            c.order[column] = slot;
        else if (c.absentColumn < 0)
            c.absentColumn = static_cast<int>(column);
    }
    const int absent = static_cast<int>(std::count(c.order.begin(), c.order.end(), -1));
    if (absent > map.tolerated) {
        why = fmt::format("{} members missing", absent);
        return std::nullopt;
    }
    c.evidence.push_back(what);
    if (!map.custom.empty())
        c.evidence.push_back(map.custom);
    c.certainty = RaidCertainty::Certain;
    c.score = 1e6;
    return c;
}

std::optional<RaidCandidate> fromMd(Members &m, RaidDetection &result) {
    std::vector<std::optional<MdSuperblock>> found(m.size());
    std::uint64_t read = 0;
    for (std::size_t slot = 0; slot < m.size(); ++slot)
        if (m.present[slot])
            found[slot] = probeMdSuperblock(m.handles[slot], m.sizes[slot], &read);
    m.bytesRead += read;
    const MdSuperblock *first = nullptr;
    for (auto &sb : found)
        if (sb && sb->role >= 0) {
            first = &*sb;
            break;
        }
    if (!first)
        return std::nullopt;
    const MdSuperblock &ref = *first;
    std::vector<int> slotOfRole(ref.raidDisks, -1);
    int agreeing = 0;
    for (std::size_t slot = 0; slot < m.size(); ++slot) {
        const auto &sb = found[slot];
        if (!sb || sb->arrayId != ref.arrayId || sb->role < 0)
            continue;
        if (sb->level != ref.level || sb->layout != ref.layout || sb->chunkBytes != ref.chunkBytes ||
            sb->raidDisks != ref.raidDisks) {
            result.notes.push_back(fmt::format("member {}: md superblock disagrees with the others", slot));
            continue;
        }
        if (slotOfRole[static_cast<std::size_t>(sb->role)] >= 0) {
            result.notes.push_back(fmt::format("member {}: md role {} given twice", slot, sb->role));
            continue;
        }
        slotOfRole[static_cast<std::size_t>(sb->role)] = static_cast<int>(slot);
        ++agreeing;
    }
    const std::string what = fmt::format("md superblock {} (level {}, layout {}, chunk {} bytes, {} disks, data at {})",
                                         ref.version, ref.level, ref.layout, ref.chunkBytes, ref.raidDisks,
                                         ref.dataOffset);
    auto mapping = mdMapping(ref);
    if (!mapping || ref.raidDisks != m.size()) {
        result.notes.push_back(what + (ref.raidDisks != m.size()
                                           ? fmt::format(": the set has {} members, {} given", ref.raidDisks, m.size())
                                           : std::string(": not a layout the RAID window builds")));
        return std::nullopt;
    }
    // Absent roles take the slots the user left empty, in order.
    std::vector<int> spare;
    for (std::size_t slot = 0; slot < m.size(); ++slot)
        if (std::find(slotOfRole.begin(), slotOfRole.end(), static_cast<int>(slot)) == slotOfRole.end())
            spare.push_back(static_cast<int>(slot));
    std::string why;
    auto c = placeRoles(*mapping, slotOfRole, spare, m, ref.chunkBytes, ref.dataOffset,
                        what + fmt::format(" on {} members", agreeing), why);
    if (!c)
        result.notes.push_back(what + ": " + why);
    return c;
}

std::string guidText(const DdfGuid &guid) {
    std::string text;
    for (std::uint8_t b : guid)
        text += fmt::format("{:02x}", b);
    return text;
}

// A DDF problem that sends detection to the contents: a note and a log line.
void ddfProblem(RaidDetection &result, LogSink *log, const std::string &text) {
    result.notes.push_back("DDF: " + text);
    PostLog(log, "warning", "RAID detection: DDF " + text, kLogWarning);
}

// Where the given members sit in one basic VD's sequence of disks: each
// member carrying a record of the VD is placed by its own reference.
struct Placed {
    std::vector<int> slotOfRole;
    std::string trouble;
};

Placed placeByReference(const DdfConfigRecord &r, const std::set<std::size_t> &carriers,
                        const std::vector<std::optional<DdfMetadata>> &meta,
                        const std::map<std::pair<DdfGuid, std::uint32_t>, std::vector<std::size_t>> &slotsOfDisk) {
    Placed placed;
    placed.slotOfRole.assign(r.refs.size(), -1);
    for (std::size_t slot : carriers) {
        const DdfMetadata &md = *meta[slot];
        const auto &disk = slotsOfDisk.at({md.containerGuid, md.diskRef});
        if (disk.size() > 1) {
            placed.trouble = fmt::format("members {} and {} claim the same disk reference {:08x}", disk[0], disk[1], md.diskRef);
            return placed;
        }
        const auto at = std::find(r.refs.begin(), r.refs.end(), md.diskRef);
        if (at != r.refs.end())
            placed.slotOfRole[static_cast<std::size_t>(at - r.refs.begin())] = static_cast<int>(slot);
    }
    return placed;
}

// The members the PD records mark failed (or missing) are left out while
// the level allows it: their contents are older than the others'.
void leaveOutFailed(std::vector<int> &slotOfRole, const DdfConfigRecord &r, const DdfMetadata &source, int tolerated,
                    std::vector<std::string> &evidence) {
    int absent = static_cast<int>(std::count(slotOfRole.begin(), slotOfRole.end(), -1));
    for (std::size_t role = 0; role < slotOfRole.size(); ++role) {
        if (slotOfRole[role] < 0)
            continue;
        for (const DdfDiskEntry &d : source.disks)
            if (d.ref == r.refs[role] && (d.state & (ddf::kPdFailed | ddf::kPdMissing)) && absent < tolerated) {
                evidence.push_back(fmt::format("member {} is marked failed in the PD records: left out{}", slotOfRole[role],
                                               r.primaryLevel == ddf::kRaid1 ? "" : ", its stripes rebuilt"));
                slotOfRole[role] = -1;
                ++absent;
                break;
            }
    }
}

// The disks' worth of data one stripe row of a basic VD holds.
std::uint64_t ddfDataDisks(const DdfConfigRecord &r) {
    const std::uint64_t n = r.refs.size();
    switch (r.primaryLevel) {
    case ddf::kRaid0:
        return n;
    case ddf::kRaid4:
    case ddf::kRaid5:
        return n > 1 ? n - 1 : 0;
    case ddf::kRaid6:
        return n > 2 ? n - 2 : 0;
    case ddf::kRaid1:
    case ddf::kSingleDisk:
        return 1;
    default: // levels the RAID window does not build
        return 0;
    }
}

// One candidate per virtual disk whose config records the members carry.
// A VD spanning several basic VDs has one record per basic VD; RAID-1 ones
// striped (or spanned, which md reads the same way) make a RAID-10, read
// as a striped set over one copy of each mirror.
std::vector<RaidCandidate> fromDdf(Members &m, RaidDetection &result, LogSink *log) {
    std::vector<std::optional<DdfMetadata>> meta(m.size());
    std::vector<bool> anchored(m.size(), false);
    std::vector<std::string> placement(m.size()); // an anchor away from the last block
    std::uint64_t read = 0;
    bool any = false;
    for (std::size_t slot = 0; slot < m.size(); ++slot) {
        if (!m.present[slot])
            continue;
        DdfProbe probe = probeDdf(m.handles[slot], m.sizes[slot], &read);
        anchored[slot] = probe.anchor;
        any = any || probe.anchor;
        if (probe.anchor && !probe.metadata)
            ddfProblem(result, log, fmt::format("member {}: anchor found, records not read: {}", slot, probe.error));
        if (probe.metadata)
            for (const std::string &p : probe.metadata->problems)
                ddfProblem(result, log, fmt::format("member {}: {}", slot, p));
        if (probe.metadata && !probe.found.empty()) {
            placement[slot] = fmt::format("member {}: {}", slot, probe.found);
            PostLog(log, "info", "RAID detection: DDF " + placement[slot], kLogInfo);
        }
        meta[slot] = std::move(probe.metadata);
    }
    m.bytesRead += read;
    std::vector<RaidCandidate> out;
    if (!any)
        return out;

    // Disks are known by container and reference; the same disk given twice
    // cannot be placed.
    std::map<std::pair<DdfGuid, std::uint32_t>, std::vector<std::size_t>> slotsOfDisk;
    for (std::size_t slot = 0; slot < m.size(); ++slot)
        if (meta[slot])
            slotsOfDisk[{meta[slot]->containerGuid, meta[slot]->diskRef}].push_back(slot);
    // The newest record of each basic VD, from the members that carry it.
    struct Bvd {
        const DdfConfigRecord *record = nullptr;
        std::size_t from = 0; // slot whose metadata holds the record
        bool conflict = false;
    };
    struct Vd {
        std::map<std::uint8_t, Bvd> bvds; // by secondary element sequence
        std::set<std::size_t> carriers;
    };
    std::map<std::pair<DdfGuid, DdfGuid>, Vd> vds; // (container, VD GUID)
    std::vector<std::pair<DdfGuid, DdfGuid>> vdOrder;
    for (std::size_t slot = 0; slot < m.size(); ++slot) {
        if (!meta[slot])
            continue;
        for (const DdfConfigRecord &r : meta[slot]->configs) {
            const auto key = std::make_pair(meta[slot]->containerGuid, r.vdGuid);
            auto [it, fresh] = vds.try_emplace(key);
            if (fresh)
                vdOrder.push_back(key);
            it->second.carriers.insert(slot);
            Bvd &b = it->second.bvds[r.secondaryCount > 1 ? r.secondarySequence : 0];
            if (!b.record || r.sequence > b.record->sequence) {
                b = Bvd{&r, slot, false};
            } else if (r.sequence == b.record->sequence && !(r == *b.record)) {
                b.conflict = true;
            }
        }
    }
    if (vds.empty()) {
        bool read = false;
        for (const auto &md : meta)
            read = read || md;
        if (read)
            ddfProblem(result, log, "no virtual disk config record on the members");
        return out;
    }

    for (const auto &key : vdOrder) {
        const Vd &vd = vds[key];
        const DdfConfigRecord &r = *vd.bvds.begin()->second.record;
        const DdfMetadata &source = *meta[vd.bvds.begin()->second.from];
        std::string name;
        std::uint8_t vdState = 0;
        for (const DdfVirtualDisk &v : source.virtualDisks)
            if (v.guid == r.vdGuid) {
                name = v.name;
                vdState = v.state;
            }
        const std::string label =
            name.empty() ? fmt::format("virtual disk {}", guidText(r.vdGuid).substr(0, 16)) : "virtual disk \"" + name + "\"";
        auto problem = [&](const std::string &text) { ddfProblem(result, log, label + ": " + text); };
        if ((vdState & 7) == ddf::kVdDeleted) {
            result.notes.push_back("DDF " + label + " is marked deleted: passed over");
            continue;
        }
        std::string trouble;
        for (const auto &[seq, b] : vd.bvds)
            if (b.conflict && trouble.empty())
                trouble = fmt::format("members hold different config records of sequence {}", b.record->sequence);
        const bool spanned = r.secondaryCount > 1;
        if (trouble.empty() && spanned) {
            const bool mirrors = r.primaryLevel == ddf::kRaid1 && (r.secondaryLevel == 0x00 || r.secondaryLevel == 0x03);
            if (!mirrors)
                trouble = fmt::format("{} basic virtual disks of {} under secondary level {}: not a layout the RAID "
                                      "window builds",
                                      r.secondaryCount, ddfLevelText(r.primaryLevel, r.qualifier), r.secondaryLevel);
            else if (vd.bvds.size() != r.secondaryCount || vd.bvds.rbegin()->first != r.secondaryCount - 1)
                trouble = fmt::format("spans {} basic virtual disks, records of {} found", r.secondaryCount, vd.bvds.size());
            for (const auto &[seq, b] : vd.bvds) {
                const DdfConfigRecord &o = *b.record;
                if (trouble.empty() && (o.secondaryCount != r.secondaryCount || o.primaryLevel != r.primaryLevel ||
                                        o.stripShift != r.stripShift || o.secondaryLevel != r.secondaryLevel))
                    trouble = fmt::format("basic virtual disk {} disagrees with the first", seq);
            }
        }
        // Every basic VD placed; one start for every member.
        std::vector<Placed> placed;
        std::optional<std::uint64_t> startLba;
        std::size_t disks = 0;
        for (const auto &[seq, b] : vd.bvds) {
            if (!trouble.empty())
                break;
            placed.push_back(placeByReference(*b.record, vd.carriers, meta, slotsOfDisk));
            trouble = placed.back().trouble;
            disks += b.record->refs.size();
            for (std::size_t role = 0; role < b.record->refs.size() && trouble.empty(); ++role) {
                if (b.record->refs[role] == kDdfNoReference)
                    continue;
                if (!startLba)
                    startLba = b.record->startLbas[role];
                else if (*startLba != b.record->startLbas[role])
                    trouble = fmt::format("the members start at different LBAs ({} and {})", *startLba,
                                          b.record->startLbas[role]);
            }
        }
        if (trouble.empty() && !startLba)
            trouble = "no disk in its sequence";
        // Every LBA and count of the records is in the VD's blocks.
        std::uint32_t unit = 0;
        for (std::size_t slot : vd.carriers)
            if (trouble.empty() && meta[slot]->blockBytes != source.blockBytes)
                trouble = fmt::format("its members use blocks of {} and {} bytes", source.blockBytes,
                                      meta[slot]->blockBytes);
        if (trouble.empty() && (unit = ddfBlockBytes(r, source.blockBytes)) == 0)
            trouble = fmt::format("a block size of {} bytes is not one a disk has", r.blockSize);
        if (trouble.empty() && *startLba > static_cast<std::uint64_t>(INT64_MAX / 2) / unit)
            trouble = fmt::format("start LBA {} is out of range", *startLba);
        // The VD's size (every basic VD's record gives the whole) against
        // what its data disks hold.
        const std::uint64_t dataDisks = spanned ? vd.bvds.size() : ddfDataDisks(r);
        std::uint64_t diskBlocks = UINT64_MAX;
        for (const auto &[seq, b] : vd.bvds)
            diskBlocks = std::min(diskBlocks, b.record->memberBlocks);
        if (trouble.empty() && (r.vdBlocks == 0 || r.vdBlocks > static_cast<std::uint64_t>(INT64_MAX) / unit))
            trouble = fmt::format("its size of {} blocks is out of range", r.vdBlocks);
        if (trouble.empty() && dataDisks > 0 && r.vdBlocks / dataDisks + (r.vdBlocks % dataDisks != 0) > diskBlocks)
            trouble = fmt::format("its size of {} blocks is more than its {} data disks of {} blocks hold", r.vdBlocks,
                                  dataDisks, diskBlocks);
        if (trouble.empty() && disks > m.size())
            trouble = fmt::format("{} members, {} given", disks, m.size());
        if (!trouble.empty()) {
            problem(trouble);
            continue;
        }
        for (std::size_t slot : vd.carriers) {
            bool inSequence = false;
            for (const Placed &p : placed)
                inSequence = inSequence || std::find(p.slotOfRole.begin(), p.slotOfRole.end(), static_cast<int>(slot)) !=
                                               p.slotOfRole.end();
            if (!inSequence)
                result.notes.push_back(fmt::format("DDF {}: member {} (reference {:08x}) is no longer in its sequence "
                                                   "of disks: left out",
                                                   label, slot, meta[slot]->diskRef));
        }
        const std::uint64_t wideStripe = r.stripShift <= 16 ? std::uint64_t{unit} << r.stripShift : 0;
        const std::uint32_t stripe = wideStripe <= UINT32_MAX ? static_cast<std::uint32_t>(wideStripe) : 0;
        std::string why;
        std::vector<std::string> evidence;
        std::optional<RaidCandidate> c;
        const std::string what = fmt::format(
            "DDF {} ({}{}, strip {} bytes, {} disks, data at LBA {}, {} blocks each, {} blocks in all{}; config "
            "sequence {}) on {} members",
            label, ddfLevelText(r.primaryLevel, r.qualifier),
            spanned ? fmt::format(" x{} striped", r.secondaryCount) : std::string(), stripe, disks, *startLba,
            r.memberBlocks, r.vdBlocks, unit == kSector ? std::string() : fmt::format(" of {} bytes", unit), r.sequence,
            vd.carriers.size());
        const auto start = static_cast<std::int64_t>(*startLba * unit);
        for (std::size_t slot : vd.carriers)
            if (!placement[slot].empty())
                evidence.push_back(placement[slot]);
        if (!spanned) {
            auto mapping = ddfMapping(r, why);
            if (!mapping) {
                problem(why);
                continue;
            }
            std::vector<int> slotOfRole = placed[0].slotOfRole;
            leaveOutFailed(slotOfRole, r, source, mapping->tolerated, evidence);
            // A mirror reads from its first present member.
            if (r.primaryLevel == ddf::kRaid1)
                std::stable_partition(slotOfRole.begin(), slotOfRole.end(),
                                      [&](int slot) { return slot >= 0 && m.present[static_cast<std::size_t>(slot)]; });
            // Slots the user left empty (or members with no DDF at all) take
            // the roles not found.
            std::vector<int> spare;
            for (std::size_t slot = 0; slot < m.size(); ++slot)
                if (!anchored[slot] &&
                    std::find(slotOfRole.begin(), slotOfRole.end(), static_cast<int>(slot)) == slotOfRole.end())
                    spare.push_back(static_cast<int>(slot));
            c = placeRoles(*mapping, slotOfRole, spare, m,
                           r.primaryLevel == ddf::kRaid1 && !stripeIndexOfSize(stripe)
                               ? stripeSizeOfIndex(kDefaultStripeIndex)
                               : stripe,
                           start, what, why);
        } else {
            // One present copy of each mirror, in the order of the basic VDs.
            RoleMapping map;
            const std::size_t k = placed.size();
            if (!generateMapping(map, k, RaidLevel::Striped, ParityLayout::LeftSymmetric)) {
                problem("too many basic virtual disks");
                continue;
            }
            std::vector<int> slotOfColumn(k, -1);
            std::size_t j = 0;
            for (const auto &[seq, b] : vd.bvds) {
                std::vector<int> copies = placed[j].slotOfRole;
                leaveOutFailed(copies, *b.record, source, static_cast<int>(copies.size()) - 1, evidence);
                for (int slot : copies)
                    if (slot >= 0 && m.present[static_cast<std::size_t>(slot)] && slotOfColumn[j] < 0)
                        slotOfColumn[j] = slot;
                ++j;
            }
            map.custom = fmt::format("striped over {} mirrors of {}: read from one copy of each", k, r.refs.size());
            c = placeRoles(map, slotOfColumn, {}, m, stripe, start, what, why);
        }
        if (!c) {
            problem(why);
            continue;
        }
        // The members given must hold the VD from the start on.
        const auto vdBytes = static_cast<std::int64_t>(r.vdBlocks * unit);
        std::int64_t held = INT64_MAX;
        for (int slot : c->order)
            if (slot >= 0)
                held = std::min(held, m.sizes[static_cast<std::size_t>(slot)] - start);
        if (dataDisks == 0 || held <= 0 ||
            static_cast<std::uint64_t>(vdBytes) / dataDisks > static_cast<std::uint64_t>(held)) {
            problem(fmt::format("its size of {} bytes is more than the members given hold from the start on ({} "
                                "data disks of {} bytes)",
                                vdBytes, dataDisks, std::max<std::int64_t>(held, 0)));
            continue;
        }
        c->sizeBytes = vdBytes;
        c->evidence.push_back(fmt::format("the set is {} bytes, as the record states", vdBytes));
        for (const std::string &e : evidence)
            c->evidence.push_back(e);
        out.push_back(std::move(*c));
    }
    // The VD with the most members given first.
    std::stable_sort(out.begin(), out.end(), [](const RaidCandidate &a, const RaidCandidate &b) {
        const auto given = [](const RaidCandidate &c) {
            return std::count_if(c.order.begin(), c.order.end(), [](int s) { return s >= 0; });
        };
        return given(a) > given(b);
    });
    return out;
}

std::vector<RaidCandidate> fromMetadata(Members &m, RaidDetection &result, LogSink *log) {
    if (auto md = fromMd(m, result))
        return {std::move(*md)};
    return fromDdf(m, result, log);
}

std::string orderKey(const RaidCandidate &c) {
    std::string key = fmt::format("{}/{}/{}/{}/", c.form.stripeIndex, c.form.memberStart, c.form.table.rows.size(),
                                  c.form.table.columns);
    for (const auto &row : c.form.table.rows)
        for (const auto &cell : row)
            key += cell + ",";
    for (int s : c.order)
        key += fmt::format("{};", s);
    return key;
}

RaidValidation validateCandidate(const RaidCandidate &c, const std::vector<RaidMemberInput> &inputs,
                                 const RaidValidator &validate) {
    RaidValidation v;
    if (!validate)
        return v;
    Device raid;
    raid.kind = DeviceKind::VirtualRaid;
    raid.path = "Virtual Raid";
    raid.displayName = "Virtual Raid (detection)";
    const auto members = candidateMembers(c, inputs);
    const std::uint32_t stripe = stripeSizeOfIndex(c.form.stripeIndex);
    std::int64_t start = 0;
    try {
        start = std::stoll(c.form.memberStart);
    } catch (...) {
        return v;
    }
    if (buildRaid(raid, members, c.form.table, stripe, start) != 1)
        return v;
    if (c.sizeBytes > 0 && !limitRaidSize(raid, c.sizeBytes))
        return v;
    return validate(raid);
}

} // namespace

std::vector<RaidMemberInput> candidateMembers(const RaidCandidate &candidate,
                                              const std::vector<RaidMemberInput> &members) {
    std::vector<RaidMemberInput> out;
    for (int slot : candidate.order) {
        if (slot < 0 || static_cast<std::size_t>(slot) >= members.size() || members[static_cast<std::size_t>(slot)].missing)
            out.push_back(RaidMemberInput{"", 0, true});
        else
            out.push_back(members[static_cast<std::size_t>(slot)]);
    }
    return out;
}

std::string describeCandidate(const RaidCandidate &c, bool withOrder) {
    std::string order;
    for (std::size_t i = 0; i < c.order.size(); ++i)
        order += (i ? "," : "") + (c.order[i] < 0 ? std::string("-") : std::to_string(c.order[i]));
    std::string text = fmt::format("{} {} {} start {}", raidLevelName(static_cast<RaidLevel>(c.form.level)),
                                   parityLayoutName(static_cast<ParityLayout>(c.form.parityLayout)),
                                   stripeSizeText(c.form.stripeIndex), c.form.memberStart);
    if (c.form.level == static_cast<int>(RaidLevel::DelayedParity))
        text += " delay " + c.form.parityDelay;
    return withOrder ? text + " order " + order : text;
}

RaidDetection detectRaid(const std::vector<RaidMemberInput> &inputs, const RaidValidator &validate,
                         const RaidDetectOptions &options, const JobProgress &progress, LogSink *log,
                         const std::atomic<bool> &cancel) {
    RaidDetection result;
    progress.range(1000);
    progress.position(0);
    if (inputs.size() < 2 || inputs.size() > kMaxSlots) {
        result.notes.push_back(fmt::format("a RAID set has 2 to {} members; {} given", kMaxSlots, inputs.size()));
        return result;
    }
    Members m;
    for (const RaidMemberInput &in : inputs) {
        m.present.push_back(!in.missing);
        m.sizes.push_back(in.size);
        m.handles.emplace_back();
        m.devices.emplace_back();
        if (in.missing) {
            ++m.absentCount;
            m.absent = static_cast<int>(m.present.size() - 1);
            continue;
        }
        // Opened as the RAID will open it: a container member through its
        // format.
        std::string why;
        std::optional<Device> opened = openImage(in.path, &why);
        auto device = opened ? std::make_unique<Device>(std::move(*opened)) : nullptr;
        if (device) {
            device->sizeBytes = in.size;
            m.handles.back().device = device.get();
        }
        if (!device || openDevice(m.handles.back(), 1, 1) != 1) {
            m.handles.back().device = nullptr;
            PostLog(log, "error",
                    fmt::format("RAID detection: {} cannot be opened{}", in.path, why.empty() ? "" : " (" + why + ")"),
                    kLogError);
            result.notes.push_back(fmt::format("member {} ({}) cannot be opened", m.present.size() - 1, in.path));
            return result;
        }
        m.devices.back() = std::move(device);
    }
    if (m.absentCount != 1)
        m.absent = -1;

    std::vector<RaidCandidate> ranked = fromMetadata(m, result, log);
    if (!ranked.empty()) {
        for (RaidCandidate &meta : ranked) {
            const RaidValidation v = validateCandidate(meta, inputs, validate);
            meta.validated = v.volumeReads;
            if (!v.evidence.empty())
                meta.evidence.push_back(v.evidence);
        }
        result.candidates = ranked;
        result.bytesRead = m.bytesRead;
        progress.position(1000);
        return result;
    }
    if (m.absentCount > 1) {
        result.notes.push_back("more than one member is absent: the contents cannot be checked");
        return result;
    }

    std::int64_t smallest = INT64_MAX;
    for (std::size_t slot = 0; slot < m.size(); ++slot)
        if (m.present[slot])
            smallest = std::min(smallest, m.sizes[slot]);
    Summary sum;
    std::map<std::string, Hypothesis> validatedCache;
    const std::uint64_t limit =
        std::min<std::uint64_t>(options.maxWindow, static_cast<std::uint64_t>(smallest)) / kSector * kSector;
    std::uint64_t window = std::min<std::uint64_t>(options.firstWindow, limit);
    std::uint64_t done = 0;
    for (;;) {
        const std::uint64_t total = window * (m.size() - static_cast<std::size_t>(m.absentCount));
        const std::uint64_t nonzeroBefore = sum.nonzero;
        extendSummary(m, sum, window, progress, done, total, cancel);
        const bool addedData = sum.nonzero > nonzeroBefore;
        result.window = window;
        if (cancel.load()) {
            result.canceled = true;
            result.bytesRead = m.bytesRead;
            return result;
        }

        // Which levels the contents allow.
        std::set<RaidLevel> levels;
        const double parityRate = sum.multi ? static_cast<double>(sum.parityRows) / static_cast<double>(sum.multi) : 0;
        const double qRate = sum.multi ? static_cast<double>(sum.qRows) / static_cast<double>(sum.multi) : 0;
        bool parityCosts = true;
        std::string levelEvidence;
        if (sum.virtualSlot) {
            levels = {RaidLevel::DedicatedParity, RaidLevel::RotatingParity, RaidLevel::DualParity,
                      RaidLevel::DelayedParity};
            levelEvidence = "one member absent: its contents taken as the XOR of the others";
        } else if (sum.multi >= 16 && parityRate > 0.9) {
            levels = {RaidLevel::DedicatedParity, RaidLevel::RotatingParity, RaidLevel::DelayedParity};
            levelEvidence = fmt::format("{:.1f}% of {} shared sectors XOR to zero", parityRate * 100, sum.multi);
        } else if (sum.multi >= 16 && qRate > 0.3 && parityRate + qRate > 0.9) {
            levels = {RaidLevel::DualParity};
            levelEvidence = fmt::format("{:.1f}% of {} shared sectors hold a second parity", qRate * 100, sum.multi);
        } else if (sum.multi >= 16) {
            levels = {RaidLevel::Striped};
            parityCosts = false;
            levelEvidence = fmt::format("only {:.1f}% of {} shared sectors XOR to zero: no parity", parityRate * 100,
                                        sum.multi);
        } else {
            levels = {RaidLevel::Striped, RaidLevel::DedicatedParity, RaidLevel::RotatingParity,
                      RaidLevel::DualParity, RaidLevel::DelayedParity};
            levelEvidence = "too little data shared between members to tell the level";
        }
        const std::vector<Model> models = modelsFor(m.size(), levels);

        // Member starts: where a partition map shows up on a member.
        std::map<std::int64_t, std::set<std::size_t>> starts;
        for (const auto &[slot, offset] : sum.mapHits)
            if (starts.size() < 4 || starts.count(offset))
                starts[offset].insert(slot);
        if (starts.empty())
            starts[0] = {};

        std::vector<Hypothesis> hyps;
        std::size_t step = 0;
        const std::size_t steps = starts.size() * (kMaxStripeIndex - kMinStripeIndex + 1);
        for (const auto &[start, slots] : starts) {
            for (int k = kMinStripeIndex; k <= kMaxStripeIndex && !cancel.load(); ++k) {
                const std::uint32_t stripe = stripeSizeOfIndex(k);
                progress.position(static_cast<std::uint32_t>(600 + 200 * step++ / std::max<std::size_t>(1, steps)));
                if (start % kSector != 0)
                    continue;
                const RowStats st = rowStats(sum, start, stripe);
                if (st.rows < 2)
                    continue;
                std::map<std::size_t, Joins> joinsByRows;
                for (const Model &model : models) {
                    auto it = joinsByRows.find(model.rows);
                    if (it == joinsByRows.end())
                        it = joinsByRows.emplace(model.rows, joinsFor(st, model.rows)).first;
                    const bool costs = parityCosts && !(sum.virtualSlot && model.level == RaidLevel::DualParity);
                    scoreOrders(sum, model, st, it->second, start, stripe, slots, costs, hyps);
                }
            }
        }
        if (cancel.load()) {
            result.canceled = true;
            result.bytesRead = m.bytesRead;
            return result;
        }
        for (Hypothesis &h : hyps)
            scoreAnchors(m, h);
        std::sort(hyps.begin(), hyps.end(), [](const Hypothesis &a, const Hypothesis &b) {
            const double ca = std::round(a.parityCost * 100), cb = std::round(b.parityCost * 100);
            return std::make_tuple(-a.anchors, ca, -a.joinScore) < std::make_tuple(-b.anchors, cb, -b.joinScore);
        });

        // Assemble the best few, and every other one the contents cannot
        // tell from the best, and let the validator judge them. When more
        // are that close than may be assembled, none can be certain.
        std::vector<Hypothesis> tried;
        std::set<std::string> seen;
        bool untried = false;
        const std::size_t cap = std::max<std::size_t>(options.validations, options.validations * 4);
        for (Hypothesis &h : hyps) {
            if (cancel.load())
                break;
            const std::string key = hypothesisKey(h);
            if (!seen.insert(key).second)
                continue;
            if (tried.size() >= options.validations && preferred(hyps.front(), h))
                break;
            if (tried.size() >= cap) {
                untried = true;
                break;
            }
            if (auto it = validatedCache.find(key); it != validatedCache.end()) {
                h.validation = it->second.validation;
            } else {
                const RaidCandidate c = toCandidate(h, m);
                h.validation = validateCandidate(c, inputs, validate);
                validatedCache[key] = h;
            }
            h.validated = h.validation.volumeReads;
            tried.push_back(h);
            progress.position(static_cast<std::uint32_t>(800 + 200 * tried.size() / cap));
        }
        std::stable_sort(tried.begin(), tried.end(), [](const Hypothesis &a, const Hypothesis &b) {
            return a.validation.score > b.validation.score;
        });

        ranked.clear();
        for (const Hypothesis &h : tried) {
            RaidCandidate c = toCandidate(h, m);
            c.evidence.insert(c.evidence.begin(), levelEvidence);
            ranked.push_back(std::move(c));
        }
        // A tie in validation is settled only by clearly better evidence.
        auto clearlyBetter = [](const Hypothesis &a, const Hypothesis &b) {
            if (b.validation.score != a.validation.score)
                return b.validation.score < a.validation.score;
            return preferred(a, b);
        };
        const bool unique = !tried.empty() && tried[0].validated && !untried &&
                            (tried.size() == 1 || clearlyBetter(tried[0], tried[1]));
        // Widen while the evidence is not decisive and more data came in.
        if (!unique && window < limit && addedData) {
            window = std::min<std::uint64_t>(window * 4, limit);
            continue;
        }
        // Certainty: only a lone validated winner is certain.
        for (std::size_t i = 0; i < ranked.size(); ++i) {
            if (!ranked[i].validated)
                ranked[i].certainty = RaidCertainty::Weak;
            else if (i == 0 && unique)
                ranked[i].certainty = RaidCertainty::Certain;
            else
                ranked[i].certainty = RaidCertainty::Probable;
        }
        // Nothing validated and nothing but weak hints: no RAID.
        const bool strongParity = !sum.virtualSlot && sum.multi >= 64 &&
                                  (parityRate > 0.98 || qRate + parityRate > 0.98) && levels.count(RaidLevel::Striped) == 0;
        if (ranked.empty() || (!ranked[0].validated && !(strongParity && tried[0].anchors >= 3))) {
            result.notes.push_back(levelEvidence);
            result.notes.push_back(ranked.empty() ? "no layout fits the members"
                                                  : "no candidate assembles into a readable partition map and volume");
            ranked.clear();
        }
        break;
    }
    // Equal parameters can come from several starts; keep the first.
    std::set<std::string> keys;
    for (RaidCandidate &c : ranked)
        if (keys.insert(orderKey(c)).second)
            result.candidates.push_back(std::move(c));
    result.bytesRead = m.bytesRead;
    progress.position(1000);
    return result;
}

} // namespace ks
