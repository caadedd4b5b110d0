// Sequential reads through each evidence container against reads of the raw
// image it was made from, in one run: alternating rounds, medians. The
// containers are written by qemu-img and ewfacquire from one raw image of
// mixed content (half incompressible, half patterned); each is opened the way
// the product opens images (by content) and read through readDevice in
// requests of 1 MiB (copy-out's size). For the compressed formats the time
// of the format's own tool exporting the same container to nothing is
// measured in the same rounds (the whole process, start-up included).
//   keelstone-bench-container_read [--size MiB] [--rounds N] [--request KiB] [--dir DIR] [--only NAME]
#include "storage/device.h"
#include "storage/image.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Format {
    const char *name;
    bool compressed;
    const char *make;     // {raw} and {dir} replaced
    const char *opened;   // the file opened, in {dir}
    // The format's tool exporting it to nothing ({file} and {size} replaced):
    // ewfexport to /dev/null (it hashes the media too), qemu-img convert to
    // its null target (it will not write to /dev/null).
    const char *baseline;
};

const Format kFormats[] = {
    {"VMDK monolithicSparse", false, "qemu-img convert -O vmdk -o subformat=monolithicSparse {raw} {dir}/ms.vmdk",
     "ms.vmdk", nullptr},
    {"VMDK twoGbMaxExtentSparse", false,
     "qemu-img convert -O vmdk -o subformat=twoGbMaxExtentSparse {raw} {dir}/tg.vmdk", "tg.vmdk", nullptr},
    {"VHD fixed", false, "qemu-img convert -O vpc -o subformat=fixed,force_size=on {raw} {dir}/fixed.vhd", "fixed.vhd",
     nullptr},
    {"VHD dynamic", false, "qemu-img convert -O vpc -o subformat=dynamic,force_size=on {raw} {dir}/dynamic.vhd",
     "dynamic.vhd", nullptr},
    {"VHDX", false, "qemu-img convert -O vhdx {raw} {dir}/disk.vhdx", "disk.vhdx", nullptr},
    {"qcow2", false, "qemu-img convert -O qcow2 {raw} {dir}/plain.qcow2", "plain.qcow2", nullptr},
    {"EWF (deflate)", true, "ewfacquire -u -q -c deflate:fast -t {dir}/evidence {raw} </dev/null", "evidence.E01",
     "ewfexport -u -q -t - {file} >/dev/null 2>&1"},
    {"VMDK streamOptimized", true, "qemu-img convert -O vmdk -o subformat=streamOptimized {raw} {dir}/so.vmdk",
     "so.vmdk", "qemu-img convert -n --target-image-opts {file} driver=null-co,size={size}"},
    {"qcow2 compressed", true, "qemu-img convert -c -O qcow2 {raw} {dir}/packed.qcow2", "packed.qcow2",
     "qemu-img convert -n --target-image-opts {file} driver=null-co,size={size}"},
};

std::string substitute(std::string text, const std::string &key, const std::string &value) {
    for (std::size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

// Half the 64 KiB blocks random, half a pattern of their offset: what a disk
// of files and free space compresses to, roughly.
bool writeRaw(const std::string &path, std::int64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::mt19937_64 random(42);
    std::vector<std::uint8_t> block(64 << 10);
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(block.size())) {
        if ((at / static_cast<std::int64_t>(block.size())) % 2 == 0) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                const std::uint64_t word = random();
                std::memcpy(&block[i], &word, 8);
            }
        } else {
            for (std::size_t i = 0; i < block.size(); i += 512)
                std::snprintf(reinterpret_cast<char *>(&block[i]), 512, "sector at %lld of a patterned block ",
                              static_cast<long long>(at + static_cast<std::int64_t>(i)));
        }
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            ::close(fd);
            return false;
        }
    }
    return ::close(fd) == 0;
}

// Reads the whole device in requests of request bytes; a checksum of what
// was read, so both sides must return the same bytes.
std::pair<double, std::uint64_t> readAll(ks::Device &device, std::vector<std::uint8_t> &buffer) {
    ks::OpenDevice open(device);
    std::uint64_t sum = 0;
    const auto request = static_cast<std::uint32_t>(buffer.size());
    const auto start = Clock::now();
    for (std::int64_t at = 0; at < device.sizeBytes; at += request) {
        const std::uint32_t got = ks::readDevice(open.handle(), buffer.data(), request, at);
        for (std::uint32_t i = 0; i < got; i += 4096)
            sum = sum * 31 + buffer[i];
    }
    return {seconds(start, Clock::now()), sum};
}

double timeCommand(const std::string &command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0)
        return -1;
    return seconds(start, Clock::now());
}

} // namespace

int main(int argc, char **argv) {
    std::int64_t sizeMiB = 512;
    int rounds = 5;
    std::uint32_t requestKiB = 1024;
    std::string dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--size")
            sizeMiB = std::atoll(argv[i + 1]);
        else if (flag == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--request")
            requestKiB = static_cast<std::uint32_t>(std::max(4, std::atoi(argv[i + 1])));
        else if (flag == "--dir")
            dir = argv[i + 1];
        else if (flag == "--only")
            only = argv[i + 1];
    }
    char folderTemplate[4096];
    std::snprintf(folderTemplate, sizeof folderTemplate, "%s/keelstone-bench-containers.XXXXXX", dir.c_str());
    if (!::mkdtemp(folderTemplate)) {
        std::perror(folderTemplate);
        return 1;
    }
    const std::string folder = folderTemplate;
    const std::string raw = folder + "/raw.img";
    if (!writeRaw(raw, sizeMiB << 20)) {
        std::perror(raw.c_str());
        std::filesystem::remove_all(folder);
        return 1;
    }
    std::vector<std::uint8_t> buffer(std::size_t(requestKiB) << 10);
    std::optional<ks::Device> rawDevice = ks::openImage(raw);
    if (!rawDevice) {
        std::fprintf(stderr, "cannot open %s\n", raw.c_str());
        return 1;
    }
    readAll(*rawDevice, buffer); // into the page cache

    std::printf("sequential reads of %lld MiB through readDevice, %u KiB requests, from the page cache; "
                "%d alternating rounds, medians\n",
                static_cast<long long>(sizeMiB), requestKiB, rounds);
    std::printf("%-26s %10s %10s %8s %12s\n", "format", "raw MiB/s", "MiB/s", "ratio", "tool MiB/s");
    int status = 0;
    for (const Format &f : kFormats) {
        if (!only.empty() && std::string(f.name).find(only) == std::string::npos)
            continue;
        const std::string make = substitute(substitute(f.make, "{raw}", raw), "{dir}", folder);
        if (std::system((make + " >/dev/null 2>&1").c_str()) != 0) {
            std::printf("%-26s not made (%s)\n", f.name, make.c_str());
            continue;
        }
        const std::string file = folder + "/" + f.opened;
        std::string why;
        std::optional<ks::Device> device = ks::openImage(file, &why);
        if (!device || device->container.empty() || device->sizeBytes != rawDevice->sizeBytes) {
            std::printf("%-26s not opened as a container: %s\n", f.name, why.c_str());
            status = 1;
            continue;
        }
        std::vector<double> ratios, rawRates, rates, toolRates;
        const double mib = static_cast<double>(device->sizeBytes) / (1 << 20);
        for (int r = 0; r < rounds; ++r) {
            const auto [plain, plainSum] = readAll(*rawDevice, buffer);
            const auto [through, sum] = readAll(*device, buffer);
            if (sum != plainSum) {
                std::fprintf(stderr, "%s: the container read other bytes than the raw image\n", f.name);
                status = 1;
                break;
            }
            ratios.push_back(plain / through);
            rawRates.push_back(mib / plain);
            rates.push_back(mib / through);
            if (f.baseline) {
                const double tool = timeCommand(substitute(substitute(f.baseline, "{file}", file), "{size}",
                                                            std::to_string(device->sizeBytes)));
                if (tool > 0)
                    toolRates.push_back(mib / tool);
            }
        }
        char tool[32] = "";
        if (f.baseline)
            std::snprintf(tool, sizeof tool, "%.0f", median(toolRates));
        std::printf("%-26s %10.0f %10.0f %8.2f %12s%s\n", f.name, median(rawRates), median(rates), median(ratios), tool,
                    f.compressed ? "" : "  (target >= 0.80)");
        std::fflush(stdout);
        std::filesystem::remove(file);
    }
    std::filesystem::remove_all(folder);
    return status;
}
