// Guest file systems (FAT, NTFS, ext, HFS+, ...) read through The Sleuth Kit
// over our device reader: the input is the partition's bytes. The root and
// the folders below it are listed (a bounded walk) and the head of every
// file is read, deleted names included.
#include "partitions/tsk_fs.h"
#include "support.h"

// The guest reader (sleuthkit 4.11) loses the block it reads an ext4 extent
// index into when that block cannot be read, inside its own attribute
// loading, with our file closed and freed. Its stacks end at its allocator
// (no frame pointers), so blocks allocated inside the library are not
// reported; leaks of our own allocations still fail the run.
extern "C" const char *__lsan_default_suppressions() { return "leak:libtsk.so\n"; }
// When the last name of its orphan folder turns out to lie in an orphaned
// subfolder too, it copies that name onto itself before dropping it: source
// and target are the same buffer.
extern "C" const char *__asan_default_suppressions() { return "interceptor_via_fun:tsk_fs_name_copy\n"; }

namespace {

void walk(ks::GuestFileSystem &fs, const ks::GuestEntry &folder, int depth, int &budget) {
    auto listing = fs.list(folder);
    if (!listing)
        return;
    std::vector<std::uint8_t> buffer(4096);
    for (const ks::GuestEntry &entry : listing->entries) {
        if (--budget < 0)
            return;
        if (entry.folder) {
            if (depth < 4)
                walk(fs, entry, depth + 1, budget);
        } else {
            fs.read(entry, 0, buffer.data(), buffer.size());
            if (entry.size > buffer.size())
                fs.read(entry, entry.size - buffer.size(), buffer.data(), buffer.size());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ks::Device device = ks::fuzz::memoryDevice({data, data + size});
    ks::Partition partition;
    partition.name = "Partition1";
    partition.sectorSize = 512;
    partition.startOffset = 0;
    partition.sizeBytes = static_cast<std::int64_t>(size);
    ks::fuzz::NullLog log;
    std::string why;
    std::unique_ptr<ks::GuestFileSystem> fs = ks::GuestFileSystem::open(device, partition, &log, why);
    if (!fs)
        return 0;
    fs->typeName();
    int budget = 200;
    walk(*fs, fs->root(), 0, budget);
    fs->find("/a/b.txt");
    return 0;
}
