// Texts cited by string id. The core carries English defaults; the GUI plugs
// its language packs in through setStringTable.
#pragma once

#include <string>

namespace ks {

class StringTable {
public:
    virtual ~StringTable() = default;
    // The text of a string id; an unknown id gives an empty text.
    virtual std::string text(int id) const = 0;
};

// The English texts built into the core.
const StringTable &englishStrings();

// The table in force for the whole process (English until replaced). The
// table must outlive its use; pass nullptr to return to English.
void setStringTable(const StringTable *table);
std::string resourceString(int id);

} // namespace ks
