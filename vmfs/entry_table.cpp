/*
 * Builds the heap form of a name, its length, bytes and closing NUL in one block, and prints
 * names.
 */
#include "vmfs/entry_table.h"

#include <ostream>

namespace ks {

void EntryName::assign(std::string_view text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    char *bytes = new char[sizeof n + text.size() + 1];
    std::memcpy(bytes, &n, sizeof n);
    if (n != 0)
        std::memcpy(bytes + sizeof n, text.data(), text.size());
    bytes[sizeof n + text.size()] = 0;
    // Freed only after the copy, since text may view this name's own bytes.
    release();
    bits_ = reinterpret_cast<std::uintptr_t>(bytes) | kOwned;
}

std::ostream &operator<<(std::ostream &out, const EntryName &name) { return out << name.view(); }

} // namespace ks
