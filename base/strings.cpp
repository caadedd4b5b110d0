/*
 * Resolves string ids to texts through one process-wide table pointer, falling back to the
 * built-in English table while that pointer is null.
 */
#include "base/strings.h"

#include <atomic>
#include <unordered_map>

namespace ks {

namespace {

class EnglishTable final : public StringTable {
public:
    std::string text(int id) const override {
        // Built on the first lookup, and once only even if threads race for it.
        static const std::unordered_map<int, std::string> texts = {
            {10062, "Source"},
            {10063, "Time"},
            {10064, "Message"},
            {10074, "Failed to open or read"},
            {10075, "Read failed on"},
            {10076, "Scan partition"},
            {10078, "This partition is already open, or another job is running"},
            {10080, "The RAID layout cannot be built from these members and this table"},
            {10081, "There is no virtual RAID to build: create one first"},
        };
        auto it = texts.find(id);
        return it == texts.end() ? std::string() : it->second;
    }
};

// Not owned. Atomic, so a language switch may run while other threads look texts up.
std::atomic<const StringTable *> current{nullptr};

} // namespace

const StringTable &englishStrings() {
    static const EnglishTable table;
    return table;
}

void setStringTable(const StringTable *table) { current.store(table); }

std::string resourceString(int id) {
    // Loaded once, so the null test and the call see the same pointer.
    const StringTable *table = current.load();
    return (table ? *table : englishStrings()).text(id);
}

} // namespace ks
