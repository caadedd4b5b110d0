// Depth-first walk of a folder that recognises and renames Office documents.
#pragma once

#include "recognise.h"

#include <atomic>
#include <functional>
#include <string>

namespace papyrid {

enum class Outcome {
    Renamed,        // renamed, or already carried the right extension
    WouldRename,    // dry run: recognised and the new name is free
    NotRecognised,  // a regular file whose content matched nothing
    TargetExists,   // recognised, but another file already has the new name
    RenameFailed,   // recognised, the rename failed for another reason
    NotRegular,     // symbolic link, FIFO, socket or device: never opened
    OpenFailed,     // could not be opened for reading
};

// The window and the command line show only success or failure.
inline bool succeeded(Outcome o) { return o == Outcome::Renamed || o == Outcome::WouldRename; }

struct Row {
    std::string path;     // full path before renaming
    std::string newPath;  // full path after renaming; empty when not recognised
    DocKind kind = DocKind::None;
    Outcome outcome = Outcome::NotRecognised;
};

struct WalkOptions {
    bool dryRun = false;
};

// Called on the walking thread, once per non-folder entry, in walk order.
using RowSink = std::function<void(const Row&)>;

// Walks `folder` and all its subfolders. Each folder's entries are read in
// full and sorted by name before any is examined, so renamed files are never
// met twice. `stop` is tested before each entry at every level. Symbolic
// links are listed but never followed; special files are never opened; a
// rename never replaces another file.
// Returns false when `folder` itself cannot be opened as a folder.
bool walkFolder(const std::string& folder, const std::atomic<bool>& stop, const WalkOptions& options,
                const RowSink& sink);

// Recognises and (unless dryRun) renames one entry of the folder open as
// dirFd. `path` is the entry's full path, used for the row only.
Row examineEntry(int dirFd, const std::string& name, const std::string& path, const WalkOptions& options);

// Renames within dirFd without ever replacing an existing file. Renaming a
// name onto itself succeeds. Returns 0 or an errno value.
int renameNoReplace(int dirFd, const std::string& from, const std::string& to);

}  // namespace papyrid
