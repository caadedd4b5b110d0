// Reads of a disk mapped in fixed units (grains, clusters) through tables:
// each unit is held in the file at some offset, reads as zeros, or comes
// from below (the parent disk, else zeros). Units of one kind back to back,
// held ones also back to back in the file, are read with one call.
#pragma once

#include "storage/byte_source.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace ks {

enum class UnitKind { Below, Zero, Held, Failed };

struct UnitPlace {
    UnitKind kind = UnitKind::Below;
    std::int64_t where = 0; // held: the unit's first byte in the file
    std::string why;        // failed: the reason, naming the unit
};

// locate(unit) gives a unit's place; ended(unit, where, r) the reason when a
// held unit that starts at where cannot be read whole (r: the file's read,
// short without error where the file ends). The read stops at the
// first unit that fails or cannot be read whole; result.bytes counts what
// was placed before it.
template <class Locate, class Ended>
ReadResult readMapped(std::span<std::byte> out, std::int64_t offset, std::int64_t size, std::int64_t unitBytes,
                      const ByteSource &file, const ByteSource *below, Locate &&locate, Ended &&ended) {
    struct Run {
        UnitKind kind = UnitKind::Zero;
        std::int64_t start = 0; // in out
        std::int64_t length = 0;
        std::int64_t from = 0;  // held: in the file
    };
    ReadResult result;
    auto flush = [&](const Run &run) {
        if (run.length == 0)
            return true;
        std::span<std::byte> part = out.subspan(static_cast<std::size_t>(run.start), static_cast<std::size_t>(run.length));
        if (run.kind == UnitKind::Zero || (run.kind == UnitKind::Below && !below)) {
            std::memset(part.data(), 0, part.size());
        } else if (run.kind == UnitKind::Below) {
            // A parent shorter than the disk reads as zeros past its end.
            ReadResult r = readChecked(*below, part, offset + run.start);
            if (!r.ok()) {
                result.bytes += r.bytes;
                result.error = r.error;
                result.why = r.why;
                return false;
            }
            std::memset(part.data() + r.bytes, 0, part.size() - r.bytes);
        } else {
            ReadResult r = readChecked(file, part, run.from);
            if (r.bytes < part.size()) {
                const std::int64_t disk = offset + run.start + static_cast<std::int64_t>(r.bytes);
                const std::int64_t unit = disk / unitBytes;
                const std::int64_t where = run.from + static_cast<std::int64_t>(r.bytes) - disk % unitBytes;
                result.bytes += r.bytes;
                result.error = std::errc::io_error;
                result.why = ended(unit, where, r);
                return false;
            }
        }
        result.bytes += part.size();
        return true;
    };
    const std::int64_t end = std::min<std::int64_t>(size, offset + static_cast<std::int64_t>(out.size()));
    Run run;
    for (std::int64_t at = offset; at < end;) {
        const std::int64_t unit = at / unitBytes, within = at % unitBytes;
        const std::int64_t n = std::min(unitBytes - within, end - at);
        UnitPlace place = locate(unit);
        if (place.kind == UnitKind::Failed) {
            if (flush(run)) {
                result.error = std::errc::io_error;
                result.why = std::move(place.why);
            }
            return result;
        }
        const std::int64_t from = place.where + within;
        if (run.length > 0 && run.kind == place.kind && (place.kind != UnitKind::Held || run.from + run.length == from)) {
            run.length += n;
        } else {
            if (!flush(run))
                return result;
            run = Run{place.kind, at - offset, n, from};
        }
        at += n;
    }
    flush(run);
    return result;
}

// Decoded address tables kept by where they lie, most recently used first;
// the least recently used goes once more than capacity would be kept. The
// reader holds its own lock around find and keep.
class TableCache {
public:
    explicit TableCache(std::size_t capacity) : capacity_(capacity) {}

    // The table kept for key, made the most recent; nullptr when none is.
    const std::vector<std::uint64_t> *find(std::uint64_t key) {
        auto it = std::find_if(tables_.begin(), tables_.end(), [&](const auto &t) { return t.first == key; });
        if (it == tables_.end())
            return nullptr;
        if (it != tables_.begin())
            tables_.splice(tables_.begin(), tables_, it);
        return &tables_.front().second;
    }

    const std::vector<std::uint64_t> &keep(std::uint64_t key, std::vector<std::uint64_t> table) {
        if (tables_.size() >= capacity_)
            tables_.pop_back();
        tables_.emplace_front(key, std::move(table));
        return tables_.front().second;
    }

private:
    std::size_t capacity_;
    std::list<std::pair<std::uint64_t, std::vector<std::uint64_t>>> tables_;
};

} // namespace ks
