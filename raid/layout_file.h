// The RAID layout file (".ksd"): the parameters and the layout table of the
// RAID window, without the member list.
//
// UTF-16 little-endian text, no byte-order mark, no line breaks. Fields end
// with a tab, records with ';':
//   header  C \t level \t parity layout \t stripe index \t start \t delay \t ;
//   per row cell0 \t cell1 \t ... cell(C-1) \t ;
#pragma once

#include "raid/layout.h"
#include "storage/output.h"

#include <string>

namespace ks {

// What the RAID window holds apart from its members. The member start and
// parity delay are kept as typed.
struct RaidForm {
    int level = 0;
    int parityLayout = 0;
    int stripeIndex = kDefaultStripeIndex;
    std::string memberStart = "0";
    std::string parityDelay = "16";
    LayoutTable table;
    bool operator==(const RaidForm &) const = default;
};

// Files above this size are not read.
constexpr std::uintmax_t kMaxLayoutFileBytes = 16u << 20;

std::string encodeLayoutFile(const RaidForm &form);
// Nothing is written for a table without columns. The file goes through a
// staged output: never onto a source, an existing file only in Replace mode.
// Returns false (why set) when nothing was written.
bool saveLayoutFile(const std::string &path, const RaidForm &form, const SourceSet &sources, OutputMode mode,
                    std::string *why = nullptr);

// Applies a file's text to the form, field by field: a header that ends
// early or a number out of range stops loading with the fields before it
// applied and the table unchanged. Rows replace the table once the header is
// whole; a short row keeps its remaining cells empty. Returns false when the
// header was not complete.
bool decodeLayoutFile(const std::string &bytes, RaidForm &form);
// Reads the file and decodes it; false (form untouched) when it cannot be
// opened, is empty or is too large.
// why, when given, is set on failure ("not a disk or image file" for a pipe
// or folder, "the file is empty", or the system's text).
bool loadLayoutFile(const std::string &path, RaidForm &form, std::string *why = nullptr);

} // namespace ks
