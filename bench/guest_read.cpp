// Reading a guest file through VMFS, a flat virtual disk and NTFS, against
// reading the same file from the flat disk copied out to a plain image, in
// one run (alternating rounds, medians). With --cold the two images' pages
// are dropped from the page cache before every timed read (these two files
// only), so both paths read from the disk.
//   keelstone-bench-guest_read [--size MiB] [--rounds N] [--dir DIR] [--cold]
#include "jobs/sources.h"
#include "partitions/analyse.h"
#include "partitions/tsk_fs.h"
#include "support/timing.h"
#include "vmfs/volume_disk.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench::median;
using Clock = std::chrono::steady_clock;

// Reads the file front to back in requests of up to 2 MiB and returns the seconds taken. A short
// read just moves on by what it returned. An error or an early end stops the program, since the
// time of a partial read would spoil the medians. The first byte of each piece goes into sum, so
// the data read is used.
double readAll(ks::GuestFileSystem &fs, const ks::GuestEntry &e, std::uint64_t &sum) {
    std::vector<std::uint8_t> buffer(2 << 20);
    const auto start = Clock::now();
    for (std::uint64_t at = 0; at < e.size;) {
        const std::int64_t got = fs.read(e, at, buffer.data(), buffer.size());
        if (got <= 0) {
            std::fprintf(stderr, "read failed at %llu\n", static_cast<unsigned long long>(at));
            std::exit(1);
        }
        sum += buffer[0];
        at += static_cast<std::uint64_t>(got);
    }
    return bench::seconds(start);
}

// Writes back and drops the cached pages of a file we made.
void dropCached(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    // The order matters: POSIX_FADV_DONTNEED leaves dirty pages in the cache, so they are written
    // back first. A length of 0 means up to the end of the file. Failure ends the run, because a
    // read called cold could otherwise come from memory.
    if (fd < 0 || ::fdatasync(fd) != 0 || ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

} // namespace

int main(int argc, char **argv) {
    long sizeMiB = 256;
    int rounds = 5;
    std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    bool cold = false;
    // A separate pass for --cold, because the loop below stops before the last argument and would
    // miss the flag there.
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--cold")
            cold = true;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        // --cold has no value, so stepping back one turns the loop's step of two into one: at i =
        // 1 the next flag is looked for at 2.
        if (flag == "--cold")
            --i;
        else if (flag == "--size")
            sizeMiB = std::atol(argv[i + 1]);
        else if (flag == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--dir")
            base = argv[i + 1];
    }
    // mkdtemp writes the final name over the X's in place, so the string is copied to dir only
    // afterwards.
    std::string pattern = base + "/keelstone-bench-guest-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    // Leaves room for NTFS's own structures beside the payload: 256 MiB gives 256 + 32 + 16 = 304
    // MiB.
    const long fsMiB = sizeMiB + sizeMiB / 8 + 16;
    // Builds the file system alone, then places it in a partitioned disk. The start must agree in
    // three places: sector 2048 for mkntfs and sfdisk is 1 MiB, which is dd's seek=1 with 1 MiB
    // blocks. The disk is 2 MiB larger than the file system, 1 MiB before it and 1 MiB after. With
    // set -e the first failing tool ends the script.
    const std::string script =
        "set -e\nexport PATH=/usr/sbin:/sbin:$PATH\ncd '" + dir + "'\n" +
        "head -c " + std::to_string(sizeMiB) + "M /dev/urandom > payload.bin\n" +
        "truncate -s " + std::to_string(fsMiB) + "M fs.img\n" +
        "mkntfs -q -F -Q -s 512 -p 2048 -H 255 -S 63 fs.img\n" +
        "ntfscp -q fs.img payload.bin /payload.bin\nrm payload.bin\n" +
        "truncate -s " + std::to_string(fsMiB + 2) + "M guest.img\n" +
        "printf 'label: dos\\nstart=2048, size=" + std::to_string(fsMiB * 2048) + ", type=7\\n' | sfdisk -q guest.img\n" +
        "dd if=fs.img of=guest.img bs=1M seek=1 conv=notrunc,sparse status=none\nrm fs.img\n";
    // The quoted KS_EOF keeps the outer shell from expanding anything in the script, so $PATH is
    // left for bash.
    if (std::system(("bash -c \"$(cat <<'KS_EOF'\n" + script + "KS_EOF\n)\"").c_str()) != 0) {
        std::fprintf(stderr, "building the NTFS guest failed (mkntfs, ntfscp, sfdisk needed)\n");
        return 1;
    }
    const std::string guest = dir + "/guest.img";
    std::uint64_t guestSize = 0;
    {
        std::ifstream in(guest, std::ios::binary | std::ios::ate);
        // Opened at the end (ate), so the position is the file's size.
        guestSize = static_cast<std::uint64_t>(in.tellg());
    }
    ks::build::VolumeSpec spec;
    spec.container = ks::build::Container::Mbr;
    ks::build::Node flat = ks::build::file("vm-flat.vmdk", guestSize, 0, ks::build::Placement::PointerBlocks);
    // Holds its own copy of the path and opens the file anew for each piece, so calls share no
    // stream position.
    flat.content = [guest](std::uint64_t offset, std::uint8_t *out, std::size_t n) {
        std::ifstream in(guest, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char *>(out), static_cast<std::streamsize>(n));
    };
    // The extent line gives its length in 512-byte sectors, 626,688 for a 306 MiB disk, and names
    // the flat file, which must lie beside the descriptor under that very name.
    const std::string descriptor = "# Disk DescriptorFile\nversion=1\ncreateType=\"vmfs\"\nRW " +
                                   std::to_string(guestSize / 512) + " VMFS \"vm-flat.vmdk\"\n";
    ks::build::Node vmdk = ks::build::file("vm.vmdk", descriptor.size(), 0);
    vmdk.content = [descriptor](std::uint64_t offset, std::uint8_t *out, std::size_t n) {
        std::copy_n(descriptor.data() + offset, n, out);
    };
    spec.root = {ks::build::directory("vm", {vmdk, flat})};
    const std::string datastore = dir + "/ds.img";
    ks::build::writeVolume(datastore, spec);

    ks::DeviceList devices;
    if (ks::addImage(datastore, devices) != 1 || ks::addImage(guest, devices) != 1) {
        std::fprintf(stderr, "cannot open the images\n");
        return 1;
    }
    // The order of the two addImage calls decides which is which: the datastore is first, the
    // copied-out disk last.
    ks::Device &ds = devices.front();
    ks::Device &plain = devices.back();
    auto volume = std::make_shared<ks::VmfsVolume>();
    volume->device = &ds;
    volume->partition = &ds.partitions.at(0);
    ks::mountVolume(*volume);
    std::string why;
    auto disk = ks::openVolumeFile(volume, "/Root/vm/vm.vmdk", "nested", why);
    if (!disk) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    {
        // The disk inside the volume needs its partitions found here before partitions.at(0) can
        // be used below.
        ks::OpenDevice open(*disk);
        ks::analyseDevice(*disk, open.handle());
    }
    auto nestedFs = ks::GuestFileSystem::open(*disk, disk->partitions.at(0), nullptr, why);
    auto plainFs = ks::GuestFileSystem::open(plain, plain.partitions.at(0), nullptr, why);
    if (!nestedFs || !plainFs) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    auto nestedFile = nestedFs->find("/payload.bin");
    auto plainFile = plainFs->find("/payload.bin");
    if (!nestedFile || !plainFile) {
        std::fprintf(stderr, "payload.bin not found\n");
        return 1;
    }
    std::vector<double> nestedTimes, plainTimes;
    std::uint64_t sum = 0;
    // These untimed reads let both paths start the first round equally warm; their bytes still
    // count in the checksum.
    readAll(*nestedFs, *nestedFile, sum); // warm both paths
    readAll(*plainFs, *plainFile, sum);
    // Drops both images before either kind of read, so neither path profits from pages left by the
    // other. Without --cold it does nothing.
    auto coldStart = [&] {
        if (cold) {
            dropCached(datastore);
            dropCached(guest);
        }
    };
    for (int r = 0; r < rounds; ++r) {
        coldStart();
        nestedTimes.push_back(readAll(*nestedFs, *nestedFile, sum));
        coldStart();
        plainTimes.push_back(readAll(*plainFs, *plainFile, sum));
    }
    const double nested = median(nestedTimes), flatCopy = median(plainTimes);
    const double mib = static_cast<double>(nestedFile->size) / (1 << 20);
    std::printf("%s reads\n", cold ? "cold (images dropped from the page cache)" : "warm");
    std::printf("guest file of %.0f MiB through VMFS -> flat VMDK -> NTFS: %.0f MiB/s\n", mib, mib / nested);
    std::printf("same file from the flat disk copied out (baseline):     %.0f MiB/s\n", mib / flatCopy);
    // Baseline time over nested time: 1.0 s against 1.25 s gives 0.80, so below 1 the nested path
    // is the slower one.
    std::printf("ratio (nested / baseline): %.2f  (checksum %llu)\n", flatCopy / nested,
                static_cast<unsigned long long>(sum));
    std::filesystem::remove_all(dir);
    return 0;
}
