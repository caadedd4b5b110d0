/*
 * Turns the result of a copy into checksum lists and a JSON report, and later hashes the copied
 * files again to compare them with those lists. Writing builds each text in memory, stores it
 * through writeNew and logs the digest of that same text. Verifying keeps no state from the
 * writing run: it reads the lists back from the folder and undoes the escaping that sumsLine
 * applied. The source descriptions come from a separate walk over a device and whatever it is
 * built on, and are handed to the report as a plain list.
 */
#include "jobs/copy_manifest.h"

#include "base/hash.h"
#include "storage/containers/container.h"
#include "storage/image.h"
#include "vmfs/output_files.h"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace ks {

namespace {

constexpr const char *kSource = "Copy report";

std::string relativeTo(const std::filesystem::path &folder, const std::filesystem::path &file) {
    // Works on the path text alone, without touching the disk. The generic form separates folders
    // with forward slashes on Windows too, so separators there never trigger the backslash
    // escaping in sumsLine.
    return file.lexically_relative(folder).generic_string();
}

// Writes a new file in the folder (numbered when the name is taken); its path, or empty.
std::filesystem::path writeNew(const std::filesystem::path &folder, const std::string &name, const std::string &text,
                               LogSink *log) {
    OutputFile out;
    // The chain stops at the first step that fails, and one branch then logs the error, discards
    // the output and returns an empty path. Callers test for that empty path to detect failure.
    if (!out.create(folder, name) || !out.write(text.data(), text.size()) || !out.finish(text.size(), 0)) {
        PostLog(log, "error", fmt::format("{}: cannot write {}: {}", kSource, (folder / name).string(), out.errorText()),
                kLogError);
        out.discard();
        return {};
    }
    // The name really used can differ from the one asked for, so callers must use the returned
    // path, not folder / name.
    if (out.path().filename() != name)
        PostLog(log, "warning", fmt::format("{} exists already; written as {}", name, out.path().string()), kLogWarning);
    return out.path();
}

// "hash  path" lines of a sums file, unescaped; path -> hash.
std::vector<std::pair<std::string, std::string>> readSums(const std::filesystem::path &file, bool &ok) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::ifstream in(file, std::ios::binary);
    // ok tells only whether the file could be opened. An empty file gives ok with no rows, which
    // differs from a file that cannot be read.
    ok = static_cast<bool>(in);
    std::string line;
    while (ok && std::getline(in, line)) {
        // A leading backslash marks the whole line as escaped. It is not part of the digest and
        // has to go before the line is split.
        bool escaped = !line.empty() && line[0] == '\\';
        if (escaped)
            line.erase(0, 1);
        // The first double space ends the digest, so a path may hold double spaces of its own.
        const auto gap = line.find("  ");
        if (gap == std::string::npos)
            continue;
        std::string digest = line.substr(0, gap), path;
        for (std::size_t i = gap + 2; i < line.size(); ++i) {
            // Undoes sumsLine: the characters a\\b become a\b, and a backslash followed by n
            // becomes a line break. The extra ++i consumes the second character of the pair, and
            // the bounds test keeps a lone backslash at the end of the line as it is.
            if (escaped && line[i] == '\\' && i + 1 < line.size()) {
                path += line[i + 1] == 'n' ? '\n' : line[i + 1];
                ++i;
            } else {
                path += line[i];
            }
        }
        rows.emplace_back(path, digest);
    }
    return rows;
}

// A source's format and stored digests, when it is a container.
void describeSource(const ByteSource *source, CopySourceInfo &info) {
    // The cast also gives null for a null source, so callers may pass one; info then keeps the
    // values it came with.
    const auto *container = dynamic_cast<const ContainerSource *>(source);
    if (!container)
        return;
    info.container = container->format();
    for (const StoredHash &h : container->storedHashes()) {
        if (h.name == "MD5")
            info.md5 = h.hex;
        else if (h.name == "SHA1")
            info.sha1 = h.hex;
        else if (h.name == "SHA256")
            info.sha256 = h.hex;
    }
}

// Deeper than any real stack of devices; a guard against one naming itself.
constexpr int kMostSourceLevels = 8;

// Walks depth first and appends to out, which also serves as the record of paths already listed.
// Levels 0 to 7 are visited and level 8 returns at once, so a device that leads back to itself
// still ends.
void addSources(const Device &device, std::vector<CopySourceInfo> &out, int level) {
    if (level >= kMostSourceLevels)
        return;
    auto known = [&out](const std::string &path) {
        return std::any_of(out.begin(), out.end(), [&](const CopySourceInfo &s) { return s.path == path; });
    };
    // A known path only skips the entry. The members and devices below are still walked, since
    // they may not be listed yet.
    if (!known(device.path)) {
        CopySourceInfo info{device.path, device.container, "", "", ""};
        describeSource(device.source.get(), info);
        out.push_back(std::move(info));
    }
    for (const auto &[key, row] : device.raidRows)
        for (const auto &[column, member] : row) {
            // The known test comes before the open below, so a member that appears twice is opened
            // and described once.
            if (member.missing || member.path.empty() || known(member.path))
                continue;
            CopySourceInfo info{member.path, "", "", "", ""};
            // A member opened here is held only by this local pointer for the length of one pass;
            // one already open is shared instead.
            std::shared_ptr<const ByteSource> source = member.source ? member.source : openImageSource(member.path);
            describeSource(source.get(), info);
            out.push_back(std::move(info));
        }
    for (const LvSegment &segment : device.segments)
        if (segment.member)
            addSources(*segment.member, out, level + 1);
    if (device.readsThrough)
        addSources(*device.readsThrough, out, level + 1);
}

} // namespace

std::vector<CopySourceInfo> copySources(const Device &device) {
    std::vector<CopySourceInfo> out;
    addSources(device, out, 0);
    return out;
}

std::string sumsLine(const std::string &digest, const std::string &path) {
    // Paths without a backslash or line break take the plain form. Otherwise a\b gives a line that
    // starts with a backslash and ends in a\\b, which keeps every entry on one line.
    if (path.find_first_of("\\\n") == std::string::npos)
        return digest + "  " + path + "\n";
    std::string escaped;
    for (char c : path)
        escaped += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : std::string(1, c);
    return "\\" + digest + "  " + escaped + "\n";
}

bool writeCopyManifest(const std::filesystem::path &folder, const CopyOutResult &result, const std::string &device,
                       const std::vector<CopySourceInfo> &sources, LogSink *log, ManifestFiles *written) {
    std::string sha, md5;
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    std::uint64_t bytes = 0;
    for (const CopiedFile &f : result.copied) {
        const std::string relative = relativeTo(folder, f.path);
        // Files without a SHA-256 are left out of both lists but still get their entry in the
        // report.
        if (!f.digests.sha256.empty()) {
            sha += sumsLine(f.digests.sha256, relative);
            md5 += sumsLine(f.digests.md5, relative);
        }
        nlohmann::ordered_json j;
        j["path"] = relative;
        j["volumePath"] = f.volumePath;
        j["device"] = device;
        j["size"] = f.size;
        j["sha256"] = f.digests.sha256;
        j["md5"] = f.digests.md5;
        j["modifyTime"] = f.modifyTime;
        j["changeTime"] = f.changeTime;
        nlohmann::ordered_json damaged = nlohmann::ordered_json::array();
        for (const auto &[start, end] : f.damaged) {
            // Each damaged range is recorded twice: under its file, and in the flat errors list,
            // where the path is needed to tell the files apart.
            damaged.push_back({{"start", start}, {"end", end}});
            errors.push_back({{"path", relative}, {"start", start}, {"end", end}, {"error", "unreadable"}});
        }
        j["damaged"] = damaged;
        files.push_back(j);
        bytes += f.size;
    }
    nlohmann::ordered_json report;
    report["program"] = "keelstone";
    report["version"] = KEELSTONE_VERSION;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CopySourceInfo &s : sources) {
        nlohmann::ordered_json j;
        j["path"] = s.path;
        j["container"] = s.container.empty() ? "raw" : s.container;
        if (!s.md5.empty())
            j["md5"] = s.md5;
        if (!s.sha1.empty())
            j["sha1"] = s.sha1;
        if (!s.sha256.empty())
            j["sha256"] = s.sha256;
        list.push_back(j);
    }
    report["sources"] = list;
    report["files"] = files;
    // The file and error counts come from the copy result and not from the arrays built above;
    // only the byte total is summed here.
    report["totals"] = {{"files", result.files}, {"bytes", bytes}, {"errors", result.errors},
                        {"canceled", result.canceled}};
    report["errors"] = errors;

    ManifestFiles out;
    bool ok = true;
    // With no digests at all no list is written, and that alone does not count as a failure.
    if (!sha.empty()) {
        out.sha256sums = writeNew(folder, "SHA256SUMS", sha, log);
        out.md5sums = writeNew(folder, "MD5SUMS", md5, log);
        // Both lists are attempted before the outcome is judged, so a failure of the first does
        // not prevent the second.
        ok = !out.sha256sums.empty() && !out.md5sums.empty();
        out.sha256sumsDigest = sha256Hex(sha);
        if (!out.sha256sums.empty())
            PostLog(log, kSource,
                    fmt::format("{} written, SHA-256 {}", out.sha256sums.string(), out.sha256sumsDigest), kLogInfo);
    }
    // The text is fixed once, so the digest below covers exactly the bytes handed to writeNew,
    // including the final line break.
    const std::string text = report.dump(2) + "\n";
    out.report = writeNew(folder, "copy-report.json", text, log);
    out.reportDigest = sha256Hex(text);
    if (out.report.empty())
        ok = false;
    else
        PostLog(log, kSource, fmt::format("{} written, SHA-256 {}", out.report.string(), out.reportDigest), kLogInfo);
    // Filled in on failure too: an empty path shows which file was not written, while the digests
    // describe the intended text.
    if (written)
        *written = out;
    return ok;
}

VerifyResult verifyCopy(const std::filesystem::path &folder, LogSink *log,
                        const std::function<void(std::uint64_t, std::uint64_t)> &progress) {
    VerifyResult result;
    struct Want {
        std::string sha256, md5;
    };
    // Joins the two lists by path, so a file named in both is hashed once and compared with both
    // digests. The ordered map also makes the problems come out sorted by path.
    std::map<std::string, Want> wanted;
    for (const char *name : {"SHA256SUMS", "MD5SUMS"}) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(folder / name, ec))
            continue;
        bool ok = false;
        // The first letter of the list's name picks the digest to fill. A path repeated within one
        // list keeps its last digest.
        for (auto &[path, digest] : readSums(folder / name, ok))
            (name[0] == 'S' ? wanted[path].sha256 : wanted[path].md5) = digest;
        // One readable list is enough to go on.
        result.listRead = result.listRead || ok;
    }
    if (!result.listRead) {
        PostLog(log, "error", fmt::format("{}: no SHA256SUMS or MD5SUMS to check against", folder.string()), kLogError);
        return result;
    }
    std::uint64_t done = 0;
    for (const auto &[path, want] : wanted) {
        const std::filesystem::path file = folder / path;
        std::error_code ec;
        if (!std::filesystem::exists(file, ec)) {
            result.problems.push_back({path, "missing"});
        } else {
            std::string error;
            auto got = hashFile(file, error);
            // A digest missing from the lists is empty and is not compared, so a file known only
            // by its MD5 is judged by that alone.
            if (!got)
                result.problems.push_back({path, "unreadable: " + error});
            else if ((!want.sha256.empty() && got->sha256 != want.sha256) || (!want.md5.empty() && got->md5 != want.md5))
                result.problems.push_back({path, "changed"});
            // Counts files that exist, unreadable ones included. Missing files appear only among
            // the problems, while progress below advances for them as well.
            ++result.checked;
        }
        if (progress)
            progress(++done, wanted.size());
    }
    for (const VerifyProblem &p : result.problems)
        PostLog(log, "error", fmt::format("Verify: {}: {}", p.path, p.what), kLogError);
    PostLog(log, "Verify",
            fmt::format("{} files checked, {} problems", result.checked, result.problems.size()),
            result.problems.empty() ? kLogSuccess : kLogError);
    return result;
}

} // namespace ks
