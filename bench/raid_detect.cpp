// RAID detection on a 5-member rotating-parity set (64 KiB stripes, member
// start 1 MiB) of which 4 members are given, in shuffled order, each a
// sparse file of --size GB holding a VMFS datastore at its start. Reports
// the detection's time and bytes read, against the time of plainly reading
// the same number of bytes from the members' starts in the same run.
//   keelstone-bench-raid_detect [--size GB] [--rounds N] [--dir DIR]
#include "jobs/raid_detection.h"
#include "raid/layout.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Builds a RAID set with a known layout and measures how long detection takes to recover it. main
// writes a small volume image, stripe spreads it over five member files, and each round times
// runRaidDetection on the shuffled members. The byte count that detection reports then sets how
// much plainRead reads from the present members, so plainRead has to run second. The medians of
// both times are reported, and the exit code is 0 only if each round ranked the true layout first
// and called it certain.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Spreads the image over the members by the generated table, P the XOR of
// each row's data; rows without data stay holes.
bool stripe(const std::string &image, const ks::LayoutTable &table, std::uint32_t stripeSize, std::int64_t start,
            const std::vector<std::string> &paths, std::int64_t memberSize) {
    const int in = ::open(image.c_str(), O_RDONLY);
    if (in < 0)
        return false;
    const std::size_t n = table.columns;
    // One column of each row holds parity, so five members carry four data stripes: with 64 KiB
    // stripes a row is 256 KiB of the image.
    const std::size_t d = n - 1;
    const std::int64_t rowBytes = static_cast<std::int64_t>(d * stripeSize);
    const std::int64_t size = ::lseek(in, 0, SEEK_END);
    std::vector<int> out;
    bool ok = true;
    for (const std::string &path : paths) {
        out.push_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        // ftruncate gives the member its full length as a hole, so only the stripes written below
        // take up disk space.
        ok = ok && out.back() >= 0 && ::ftruncate(out.back(), memberSize) == 0;
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(rowBytes)), parity(stripeSize);
    for (std::int64_t r = 0; ok && r * rowBytes < size; ++r) {
        // SEEK_DATA finds the first byte at or after this row that isn't in a hole. A negative
        // result means only holes remain, so no later row needs writing.
        const off_t data = ::lseek(in, r * rowBytes, SEEK_DATA);
        if (data < 0)
            break;
        if (data >= (r + 1) * rowBytes) {
            // Jumps to the row that holds the next data; the minus one makes up for the loop's
            // increment. With 262144-byte rows, data at 1000000 lies in row 3, so r becomes 2 and
            // the loop moves on to 3.
            r = data / rowBytes - 1;
            continue;
        }
        // The image may end inside its last row, where pread returns fewer bytes than asked.
        // Clearing first makes the rest of that row zeros instead of bytes left from the row
        // before.
        std::fill(row.begin(), row.end(), 0);
        ok = ::pread(in, row.data(), row.size(), r * rowBytes) >= 0;
        std::fill(parity.begin(), parity.end(), 0);
        // The table describes one cycle of rows and repeats down the members.
        const auto &cells = table.rows[static_cast<std::size_t>(r) % table.rows.size()];
        int p = -1;
        for (std::size_t c = 0; c < n && ok; ++c) {
            if (cells[c] == "P") {
                p = static_cast<int>(c);
                continue;
            }
            // Each cell other than P must be a number, or stoul throws. The remainder is the
            // stripe's place within this row: cell 6 with four data columns gives 2, so its chunk
            // starts at byte 131072 of the row buffer.
            const std::size_t key = std::stoul(cells[c]) % d;
            const std::uint8_t *chunk = row.data() + key * stripeSize;
            for (std::uint32_t i = 0; i < stripeSize; ++i)
                parity[i] ^= chunk[i];
            // Stripes of one row sit at the same offset on each member. With a 1 MiB start, row 3
            // goes to 1048576 + 3 * 65536 = 1245184.
            ok = ::pwrite(out[c], chunk, stripeSize, start + r * stripeSize) == static_cast<ssize_t>(stripeSize);
        }
        // Parity is complete only after the loop has XORed in all data columns, as P may stand in
        // any column.
        if (ok && p >= 0)
            ok = ::pwrite(out[static_cast<std::size_t>(p)], parity.data(), stripeSize, start + r * stripeSize) ==
                 static_cast<ssize_t>(stripeSize);
    }
    ::close(in);
    for (int fd : out)
        ::close(fd);
    return ok;
}

// Reads about `bytes` in 1 MiB pieces from the starts of the members, in turn.
double plainRead(const std::vector<std::string> &paths, std::uint64_t bytes) {
    std::vector<int> fds;
    for (const std::string &p : paths)
        fds.push_back(::open(p.c_str(), O_RDONLY));
    std::vector<std::uint8_t> buffer(1 << 20);
    // An equal share for each member, which the loop rounds up to whole 1 MiB reads: 10 MiB over
    // four members is 2.5 MiB each, read as 3. The path list must not be empty.
    const std::uint64_t each = bytes / paths.size();
    std::uint64_t sum = 0;
    // The clock starts after the files are open and the buffer is allocated, so the time covers
    // the reads alone.
    const auto t0 = Clock::now();
    for (std::uint64_t at = 0; at < each; at += buffer.size())
        for (int fd : fds) {
            if (::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at)) > 0)
                sum += buffer[at % 4096];
        }
    const auto t1 = Clock::now();
    for (int fd : fds)
        ::close(fd);
    if (sum == 42)
        std::printf(" ");
    return seconds(t0, t1);
}

// A guest disk's bytes: runs of zeros, text and binary data, 1 to 256
// sectors long, so their ends fall anywhere in a stripe.
ks::build::Filler guestBytes(std::uint64_t size, std::uint32_t seed) {
    // The returned filler outlives this call, so it shares ownership of both tables, and copies of
    // it use the same ones.
    auto starts = std::make_shared<std::vector<std::uint64_t>>();
    auto kinds = std::make_shared<std::vector<int>>();
    std::uint64_t state = 0x2545F4914F6CDD1Dull ^ seed;
    for (std::uint64_t at = 0; at < size;) {
        // A linear congruential step that wraps modulo 2^64. The same size and seed therefore give
        // the same runs each time.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        starts->push_back(at);
        kinds->push_back(static_cast<int>((state >> 33) % 3));
        // The remainder is 0 to 255, so a run is 512 to 131072 bytes long and each run starts on a
        // sector boundary.
        at += 512 * (1 + (state >> 40) % 256);
    }
    return [starts, kinds, seed](std::uint64_t offset, std::uint8_t *out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t o = offset + i;
            // upper_bound gives the first run starting after o, so the one before it contains o.
            // With starts 0, 1024 and 1536, offset 1200 yields index 2 and thus run 1. The first
            // start is 0, which keeps the result from going negative as long as size isn't zero.
            const auto run = std::upper_bound(starts->begin(), starts->end(), o) - starts->begin() - 1;
            const int kind = (*kinds)[static_cast<std::size_t>(run)];
            const std::uint8_t b = ks::build::patternByte(o, seed);
            // Text bytes fall in 32 to 121 and binary bytes in 128 to 255, so the two kinds never
            // share a value.
            out[i] = kind == 0 ? 0 : kind == 1 ? static_cast<std::uint8_t>(' ' + b % 90) : static_cast<std::uint8_t>(b | 0x80);
        }
    };
}

} // namespace

int main(int argc, char **argv) {
    std::int64_t sizeGb = 100;
    int rounds = 3;
    std::string dir = "/tmp";
    // Flags are read in pairs: a last flag without a value is ignored, and an unknown one is
    // skipped with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--size")
            sizeGb = std::atoll(argv[i + 1]);
        else if (flag == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--dir")
            dir = argv[i + 1];
    }
    char pattern[4096];
    std::snprintf(pattern, sizeof pattern, "%s/keelstone-raid-detect-XXXXXX", dir.c_str());
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        return 1;
    }
    // mkdtemp has replaced the X's in pattern by now, so the folder name must be copied after that
    // call.
    const std::string work = pattern;
    const std::string image = work + "/source.img";
    ks::build::VolumeSpec spec;
    spec.container = ks::build::Container::Gpt;
    std::vector<ks::build::Node> files;
    for (std::uint32_t i = 0; i < 8; ++i) {
        const std::uint64_t size = (4u << 20) + i * 4096;
        files.push_back(ks::build::file("vm" + std::to_string(i) + "-flat.vmdk", size, 30 + i));
        files.back().content = guestBytes(size, 30 + i);
    }
    spec.root = {ks::build::directory("vms", std::move(files)), ks::build::file("notes.txt", 4000, 7)};
    ks::build::writeVolume(image, spec);

    constexpr std::size_t kMembers = 5;
    constexpr std::uint32_t kStripe = 64 << 10;
    constexpr std::int64_t kStart = 1 << 20;
    ks::LayoutTable table;
    ks::generateLayout(table, kMembers, ks::RaidLevel::RotatingParity, ks::ParityLayout::LeftSymmetric, 0);
    std::vector<std::string> paths;
    for (std::size_t m = 0; m < kMembers; ++m)
        paths.push_back(work + "/member" + std::to_string(m) + ".img");
    const std::int64_t memberSize = sizeGb * 1000 * 1000 * 1000;
    if (!stripe(image, table, kStripe, kStart, paths, memberSize)) {
        std::fprintf(stderr, "cannot write the members under %s\n", work.c_str());
        return 1;
    }
    // Given shuffled, member 2 absent.
    const std::size_t givenOrder[kMembers] = {3, 0, 4, 2, 1};
    std::vector<ks::RaidMemberInput> inputs;
    std::vector<std::string> present;
    for (std::size_t m : givenOrder) {
        const bool absent = m == 2;
        // The absent member keeps its slot, with an empty path and size 0, so detection still sees
        // a set of five.
        inputs.push_back({absent ? std::string() : paths[m], absent ? 0 : memberSize, absent});
        if (!absent)
            present.push_back(paths[m]);
    }

    std::vector<double> detectTimes, plainTimes;
    std::uint64_t bytes = 0, window = 0;
    bool right = true;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<bool> cancel{false};
        const auto t0 = Clock::now();
        const ks::RaidDetection found = ks::runRaidDetection(inputs, {}, nullptr, cancel);
        const auto t1 = Clock::now();
        detectTimes.push_back(seconds(t0, t1));
        bytes = found.bytesRead;
        window = found.window;
        // The emptiness test must come first, as the others index candidate 0. The start is
        // compared as decimal text, here 1048576, and one mismatch keeps right false for the
        // remaining rounds.
        right = right && !found.candidates.empty() && found.candidates[0].form.table == table &&
                found.candidates[0].form.memberStart == std::to_string(kStart) &&
                found.candidates[0].certainty == ks::RaidCertainty::Certain;
        plainTimes.push_back(plainRead(present, bytes));
        if (round == 0)
            for (std::size_t i = 0; i < std::min<std::size_t>(3, found.candidates.size()); ++i)
                std::printf("  candidate %zu: %s (%s)\n", i + 1, ks::describeCandidate(found.candidates[i]).c_str(),
                            std::string(ks::raidCertaintyName(found.candidates[i].certainty)).c_str());
    }
    std::sort(detectTimes.begin(), detectTimes.end());
    std::sort(plainTimes.begin(), plainTimes.end());
    // For an even number of rounds this takes the upper of the two middle values: index 2 of 4.
    const double detect = detectTimes[detectTimes.size() / 2];
    const double plain = plainTimes[plainTimes.size() / 2];
    std::printf("RAID detection, 5-member rotating-parity set, 4 members of %lld GB given (sparse), median of %d\n",
                static_cast<long long>(sizeGb), rounds);
    std::printf("  result: %s\n", right ? "true layout first, certain" : "WRONG or uncertain");
    std::printf("  bytes read: %llu (%.2f MiB, first %llu MiB of each member; %.5f%% of the members)\n",
                static_cast<unsigned long long>(bytes), double(bytes) / 1048576.0,
                static_cast<unsigned long long>(window >> 20),
                100.0 * double(bytes) / (4.0 * double(memberSize)));
    std::printf("  detection: %.3f s; plain reads of the same bytes: %.3f s; ratio %.2f\n", detect, plain,
                plain > 0 ? detect / plain : 0.0);
    // rmdir removes only an empty folder, so the files have to go first.
    for (const std::string &p : paths)
        ::unlink(p.c_str());
    ::unlink(image.c_str());
    ::rmdir(work.c_str());
    return right ? 0 : 1;
}
