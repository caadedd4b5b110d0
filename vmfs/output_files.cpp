#include "vmfs/output_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks {

namespace {

// Enough alternatives for any folder a person fills by hand.
constexpr int kMaxAlternatives = 10000;

std::string errnoText() { return std::strerror(errno); }

// Access time left alone, modification time set.
void modifyTimes(struct timespec (&times)[2], std::uint32_t modifyTime) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modifyTime);
    times[1].tv_nsec = 0;
}

} // namespace

std::string numberedName(const std::string &name, int k) {
    if (k == 0)
        return name;
    std::string stem = name, ext;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    return stem + " (" + std::to_string(k) + ")" + ext;
}

bool OutputFile::create(const std::filesystem::path &folder, const std::string &name) {
    for (int k = 0; k < kMaxAlternatives; ++k) {
        std::filesystem::path candidate = folder / numberedName(name, k);
        // A new name is never a source, so the source set can stay empty.
        out_ = createOutput(candidate.string(), {}, OutputMode::New);
        if (out_.ok()) {
            path_ = candidate;
            return true;
        }
        if (!isExistsRefusal(out_.error())) {
            error_ = out_.error();
            return false;
        }
    }
    error_ = "no free name";
    return false;
}

bool OutputFile::finish(std::uint64_t size, std::uint32_t modifyTime) {
    return out_.resize(size) && out_.setModifyTime(modifyTime) && out_.commit();
}

std::filesystem::path createFolder(const std::filesystem::path &parent, const std::string &name,
                                   std::string &errorText) {
    for (int k = 0; k < kMaxAlternatives; ++k) {
        std::filesystem::path candidate = parent / numberedName(name, k);
        if (::mkdir(candidate.c_str(), 0755) == 0)
            return candidate;
        if (errno != EEXIST) {
            errorText = errnoText();
            return {};
        }
    }
    errorText = "no free name";
    return {};
}

bool setFolderTime(const std::filesystem::path &folder, std::uint32_t modifyTime) {
    struct timespec times[2];
    modifyTimes(times, modifyTime);
    return ::utimensat(AT_FDCWD, folder.c_str(), times, 0) == 0;
}

} // namespace ks
