// keelstone ls, cat, cp and stat: a VMFS volume seen through the engine.
#include "base/format.h"
#include "cli/command.h"
#include "cli/guest.h"
#include "cli/mount.h"
#include "cli/output.h"
#include "vmfs/paths.h"
#include "cli/progress.h"
#include "vmfs/addressing.h"
#include "vmfs/contents.h"
#include "vmfs/deleted_scan.h"
#include "base/escape.h"
#include "jobs/copy_manifest.h"
#include "jobs/region.h"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <span>

namespace ks::cli {

namespace {


// The entry a path names; nullptr with found set for "/" (the containers).
VmfsFileEntry *resolvePath(VmfsVolume &volume, const std::string &path, bool &found) {
    VmfsFileEntry *at = findEntryByPath(volume, path);
    found = at != nullptr || splitVolumePath(path).empty();
    return at;
}

std::vector<VmfsFileEntry *> containers(VmfsVolume &volume) {
    std::vector<VmfsFileEntry *> all;
    for (std::uint64_t key : {kRootKey, kMetafilesKey, kFoundFilesKey})
        for (VmfsFileEntry *c : topContainers(volume, key))
            all.push_back(c);
    return all;
}

std::string kindText(std::uint8_t kind) {
    switch (kind) {
    case kKindFound: return "found";
    case kKindDirectory: return "dir";
    case kKindFile: return "file";
    case kKindMetafile: return "meta";
    default: return "other";
    }
}

// The fields of an entry in their order, into a JsonObject or straight into
// a JsonArrayWriter; with a table, the entry's zero-level address table read
// from its descriptor.
template <class Out>
void entryFields(Out &out, const VmfsFileEntry &e, const std::string &path,
                 const std::vector<std::uint64_t> *table = nullptr) {
    out.field("path", path);
    out.field("parentAddress", e.parentAddress);
    out.field("name", e.name);
    out.field("kind", e.kind);
    out.field("linked", e.linked);
    out.field("source", e.source);
    out.field("filterMark", e.filterMark);
    out.field("size", e.size);
    out.field("fileBlockSize", e.fileBlockSize);
    out.field("blockCount", e.blockCount);
    out.field("type", e.type);
    out.field("modifyTime", e.modifyTime);
    out.field("changeTime", e.changeTime);
    out.field("mode", e.mode);
    out.field("zeroLevelType", e.zeroLevelType);
    out.field("address", e.address);
    if (table)
        out.field("addressTable", *table);
    out.field("runPosition", e.runPosition);
    out.field("runLength", e.runLength);
    out.field("children", e.children.size());
}

void addEntry(JsonArrayWriter &json, const VmfsFileEntry &e, const std::string &path) {
    json.beginObject();
    entryFields(json, e, path);
    json.endObject();
}

std::string joinPath(const std::string &folder, const std::string &name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::vector<std::string> row(const VmfsFileEntry &e, const std::string &name) {
    return {kindText(e.kind), std::to_string(e.size), FormatTime(e.modifyTime), name};
}

// Writes a folder's entries as it walks: a table per folder, or elements of
// one JSON array; nothing of the listing is kept.
void listFolder(const std::string &path, std::span<VmfsFileEntry *const> items, bool recursive,
                JsonArrayWriter *json, int depth) {
    if (!json) {
        if (recursive)
            std::printf("%s%s:\n", depth == 0 ? "" : "\n", visibleText(path).c_str());
        TableLayout table({"Kind", "Size", "Modified", "Name"});
        for (const VmfsFileEntry *e : items)
            table.measure(row(*e, e->name));
        std::fputs(table.line({"Kind", "Size", "Modified", "Name"}).c_str(), stdout);
        for (const VmfsFileEntry *e : items)
            std::fputs(table.line(row(*e, e->name)).c_str(), stdout);
    } else {
        for (const VmfsFileEntry *e : items)
            addEntry(*json, *e, joinPath(path, e->name));
    }
    if (!recursive)
        return;
    for (const VmfsFileEntry *e : items)
        if (e->kind == kKindDirectory)
            listFolder(joinPath(path, e->name), e->children, true, json, depth + 1);
}

struct LsOptions {
    std::string source;
    std::string path = "/";
    bool json = false;
    bool recursive = false;
    bool scanDeleted = false;
};

const CommandRegistration ls(40, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("ls", "List a folder of a VMFS volume (/Root, /Metafiles, /Extra Found Files)");
    auto o = std::make_shared<LsOptions>();
    cmd->add_option("SOURCE", o->source, "Image or disk, optionally @Partition")->required();
    cmd->add_option("PATH", o->path, "Path inside the volume (default /)");
    cmd->add_flag("--json", o->json, "Entries as JSON");
    cmd->add_flag("-R,--recursive", o->recursive, "List subfolders too");
    cmd->add_flag("--scan-deleted", o->scanDeleted, "Scan for deleted files first (/Extra Found Files)");
    cmd->callback([&context, o] {
        Mounted m;
        if (!mountSource(context, o->source, m, o->scanDeleted))
            return;
        if (m.guest) {
            guestLs(context, *m.guest, o->path, o->recursive, o->json);
            return;
        }
        bool found = false;
        VmfsFileEntry *e = resolvePath(m.volume, o->path, found);
        if (!found) {
            context.fail(fmt::format("{}: no such path in the volume", o->path));
            return;
        }
        std::string base = "/";
        for (const std::string &part : splitVolumePath(o->path))
            base = joinPath(base, part);
        JsonArrayWriter json;
        if (e && e->kind != kKindDirectory) {
            if (o->json)
                addEntry(json, *e, base);
            else
                std::fputs(renderTable({"Kind", "Size", "Modified", "Name"}, {row(*e, base)}).c_str(), stdout);
        } else {
            const std::vector<VmfsFileEntry *> top = e ? std::vector<VmfsFileEntry *>() : containers(m.volume);
            listFolder(base, e ? std::span<VmfsFileEntry *const>(e->children) : top, o->recursive,
                       o->json ? &json : nullptr, 0);
        }
        if (o->json)
            json.finish();
    });
});

const CommandRegistration cat(41, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("cat", "Write a file of a VMFS volume to standard output");
    auto source = std::make_shared<std::string>();
    auto path = std::make_shared<std::string>();
    cmd->add_option("SOURCE", *source, "Image or disk, optionally @Partition")->required();
    cmd->add_option("PATH", *path, "Path of the file inside the volume")->required();
    auto scanDeleted = std::make_shared<bool>(false);
    cmd->add_flag("--scan-deleted", *scanDeleted, "Scan for deleted files first (/Extra Found Files)");
    cmd->callback([&context, source, path, scanDeleted] {
        Mounted m;
        if (!mountSource(context, *source, m, *scanDeleted))
            return;
        if (m.guest) {
            guestCat(context, *m.guest, *path);
            return;
        }
        bool found = false;
        VmfsFileEntry *e = resolvePath(m.volume, *path, found);
        if (!e || e->kind == kKindDirectory) {
            context.fail(fmt::format("{}: {}", *path, e ? "is a folder" : "no such file in the volume"));
            return;
        }
        OpenDevice open(*m.device);
        if (!open.ok()) {
            PostLogName(&context.log, "error", m.device->displayName, kLogError);
            context.exitCode = kExitError;
            return;
        }
        std::vector<std::uint8_t> buffer(kCopyPiece);
        InterruptGuard guard;
        for (std::uint64_t at = 0; at < e->size; at += kCopyPiece) {
            if (jobCancel.load()) {
                PostLog(&context.log, "warning",
                        fmt::format("cat: {} stopped after {} of {} bytes; the output is incomplete", *path, at,
                                    e->size),
                        kLogWarning);
                break;
            }
            auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kCopyPiece, e->size - at));
            if (!readEntryPiece(m.volume, open.handle(), *e, at, buffer.data(), n)) {
                context.fail(fmt::format("{}: read failed at offset {}", *path, at));
                return;
            }
            if (std::fwrite(buffer.data(), 1, n, stdout) != n) {
                context.fail("cannot write to standard output");
                return;
            }
        }
        std::fflush(stdout);
    });
});

// The volume entries cp copies for these paths; false after reporting why.
bool copyEntries(Context &context, VmfsVolume &volume, const std::vector<std::string> &paths, bool recursive,
                 std::vector<const VmfsFileEntry *> &entries) {
    for (const std::string &path : paths) {
        bool found = false;
        VmfsFileEntry *e = resolvePath(volume, path, found);
        if (!found) {
            context.fail(fmt::format("{}: no such path in the volume", path));
            return false;
        }
        std::vector<VmfsFileEntry *> chosen = e ? std::vector<VmfsFileEntry *>{e} : containers(volume);
        for (VmfsFileEntry *c : chosen) {
            if (c->kind == kKindDirectory && !recursive) {
                context.fail(fmt::format("{}: is a folder (use -r)", path));
                return false;
            }
            entries.push_back(c);
        }
    }
    return true;
}

struct CpOptions {
    std::string source;
    std::vector<std::string> paths; // volume paths, then the destination folder
    bool recursive = false;
    bool scanDeleted = false;
    bool dense = false;
    bool hash = false;
    bool continueOnError = false;
};

const CommandRegistration cp(42, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("cp", "Copy files or folders of a VMFS volume into a folder");
    auto o = std::make_shared<CpOptions>();
    cmd->add_option("SOURCE", o->source, "Image or disk, optionally @Partition")->required();
    cmd->add_option("PATHS", o->paths, "Paths inside the volume, then the destination folder")->required()->expected(2, -1);
    cmd->add_flag("-r,--recursive", o->recursive, "Copy folders with everything in them");
    cmd->add_flag("--scan-deleted", o->scanDeleted, "Scan for deleted files first (/Extra Found Files)");
    cmd->add_flag("--dense", o->dense, "Write holes and zero blocks as zeros (copies are sparse otherwise)");
    cmd->add_flag("--hash", o->hash,
                  "SHA-256 and MD5 of every file as it is written: SHA256SUMS, MD5SUMS and copy-report.json in DEST");
    cmd->add_flag("--continue-on-error", o->continueOnError,
                  "Write unreadable ranges as zeros and go on; copy-report.json lists them");
    cmd->callback([&context, o] {
        std::filesystem::path destination = o->paths.back();
        std::error_code ec;
        if (!std::filesystem::is_directory(destination, ec)) {
            context.fail(fmt::format("{}: not a folder", destination.string()));
            return;
        }
        Mounted m;
        if (!mountSource(context, o->source, m, o->scanDeleted))
            return;
        const CopyOptions options{o->dense, o->hash, o->continueOnError, {}};
        const std::vector<std::string> paths(o->paths.begin(), o->paths.end() - 1);
        std::optional<std::vector<GuestCopyItem>> guestItems;
        std::vector<const VmfsFileEntry *> entries;
        if (m.guest) {
            guestItems = guestCopyItems(context, *m.guest, paths, o->recursive);
            if (!guestItems)
                return;
        } else if (!copyEntries(context, m.volume, paths, o->recursive, entries)) {
            return;
        }
        ProgressBar bar;
        InterruptGuard guard;
        const CopyProgress progress = [&bar](std::uint64_t done, std::uint64_t total) { bar.update(done, total); };
        CopyOutResult result = m.guest ? copyGuestOut(*m.guest, *guestItems, destination, progress, &jobCancel, options)
                                       : copyOut(m.volume, entries, destination, progress, &jobCancel, options);
        if ((o->hash || o->continueOnError) && !result.canceled &&
            !writeCopyManifest(destination, result, m.device->path, copySources(*m.device), &context.log))
            context.exitCode = kExitError;
        if (result.errors || result.canceled)
            context.exitCode = kExitError;
    });
});

const CommandRegistration stat(43, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("stat", "Show the descriptor fields of an entry of a VMFS volume");
    auto source = std::make_shared<std::string>();
    auto path = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    cmd->add_option("SOURCE", *source, "Image or disk, optionally @Partition")->required();
    cmd->add_option("PATH", *path, "Path inside the volume")->required();
    cmd->add_flag("--json", *json, "Fields as JSON");
    cmd->callback([&context, source, path, json] {
        Mounted m;
        if (!mountSource(context, *source, m))
            return;
        if (m.guest) {
            guestStat(context, *m.guest, *path, *json);
            return;
        }
        bool found = false;
        VmfsFileEntry *e = resolvePath(m.volume, *path, found);
        if (!e) {
            context.fail(fmt::format("{}: no such entry in the volume", *path));
            return;
        }
        std::vector<std::uint64_t> table;
        if (e->source == 0) {
            OpenDevice open(*m.device);
            if (open.ok())
                table = addressTable(m.volume, open.handle(), *e);
        }
        table.resize(m.volume.layout->tableEntries, 0);
        JsonObject fields;
        entryFields(fields, *e, *path, &table);
        const nlohmann::ordered_json &j = fields.value;
        if (*json) {
            printJson(j);
            return;
        }
        std::vector<std::vector<std::string>> rows;
        for (auto it = j.begin(); it != j.end(); ++it) {
            if (it.key() == "addressTable")
                continue;
            rows.push_back({it.key(), it->is_string() ? it->get<std::string>() : it->dump()});
        }
        rows.push_back({"kindText", kindText(e->kind)});
        rows.push_back({"modified", FormatTime(e->modifyTime)});
        rows.push_back({"changed", FormatTime(e->changeTime)});
        std::string text;
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i] && !keepsDataInDescriptor(m.volume, *e))
                text += fmt::format("{}{}:{:#x}", text.empty() ? "" : " ", i, table[i]);
        if (!text.empty())
            rows.push_back({"addressTable", text});
        std::fputs(renderTable({"Field", "Value"}, rows).c_str(), stdout);
    });
});

const CommandRegistration verifyCopy(47, [](CLI::App &app, Context &context) {
    auto *cmd = app.add_subcommand("verify-copy", "Hash a copied folder again and compare with its SHA256SUMS/MD5SUMS");
    auto folder = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    cmd->add_option("FOLDER", *folder, "A folder written by cp --hash")->required();
    cmd->add_flag("--json", *json, "Result as JSON");
    cmd->callback([&context, folder, json] {
        ProgressBar bar("files");
        VerifyResult r = ks::verifyCopy(*folder, &context.log,
                                        [&bar](std::uint64_t done, std::uint64_t total) { bar.update(done, total); });
        if (!r.listRead || !r.problems.empty())
            context.exitCode = kExitError;
        if (*json) {
            nlohmann::ordered_json out;
            out["checked"] = r.checked;
            out["problems"] = nlohmann::ordered_json::array();
            for (const VerifyProblem &p : r.problems)
                out["problems"].push_back({{"path", p.path}, {"problem", p.what}});
            printJson(out);
            return;
        }
        std::vector<std::vector<std::string>> rows;
        for (const VerifyProblem &p : r.problems)
            rows.push_back({p.what, escapeControl(p.path)});
        if (!rows.empty())
            std::fputs(renderTable({"Problem", "File"}, rows).c_str(), stdout);
        std::printf("%llu files checked, %zu problems\n", static_cast<unsigned long long>(r.checked),
                    r.problems.size());
    });
});

} // namespace

bool mountSource(Context &context, const std::string &source, Mounted &m, bool scanDeleted) {
    std::string path = source, partitionName;
    auto at = source.rfind('@');
    std::error_code ec;
    if (at != std::string::npos && at > 0 && source.find_first_of("/!", at) == std::string::npos &&
        !std::filesystem::exists(source, ec)) {
        path = source.substr(0, at);
        partitionName = source.substr(at + 1);
    }
    m.device = openSource(context, path);
    if (!m.device)
        return false;
    Partition *partition = nullptr;
    if (!partitionName.empty())
        partition = findPartition(*m.device, partitionName);
    else
        for (Partition &p : m.device->partitions)
            if (p.fsName == "VMFS") {
                partition = &p;
                break;
            }
    if (!partitionName.empty() && !partition) {
        context.fail(fmt::format("{} has no partition {}", m.device->displayName, partitionName));
        return false;
    }
    if (partition && partition->fsName != "VMFS") {
        std::string why;
        m.guest = GuestFileSystem::open(*m.device, *partition, &context.log, why);
        if (!m.guest) {
            context.fail(fmt::format("{} on {} is {}, not VMFS, and {}", partition->name, m.device->displayName,
                                     partition->fsName, why));
            return false;
        }
        return true;
    }
    if (!partition && partitionName.empty()) {
        for (Partition &p : m.device->partitions) {
            if (!mayHoldGuestFileSystem(p))
                continue;
            std::string why;
            m.guest = GuestFileSystem::open(*m.device, p, &context.log, why);
            if (m.guest)
                return true;
        }
    }
    if (!partition) {
        m.standalone = std::make_unique<Partition>();
        m.standalone->devicePath = m.device->path;
        m.standalone->name = "Partition0";
        m.standalone->fsName = "VMFS";
        m.standalone->sectorSize = static_cast<std::uint32_t>(m.device->bytesPerSector);
        m.standalone->sizeBytes = m.device->sizeBytes;
        partition = m.standalone.get();
    }
    m.volume.log = &context.log;
    m.volume.device = m.device;
    m.volume.partition = partition;
    mountVolume(m.volume);
    if (m.volume.entries.empty()) {
        context.fail(fmt::format("No VMFS volume could be mounted from {}", source));
        return false;
    }
    if (scanDeleted) {
        ProgressBar bar("areas");
        InterruptGuard guard;
        scanDeletedJob(m.volume, bar.jobProgress());
    }
    return true;
}


} // namespace ks::cli
