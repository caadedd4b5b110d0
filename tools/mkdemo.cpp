// Writes the demo case: a disk image with a master boot record whose one
// partition holds a VMFS datastore with two virtual-machine folders, and a
// GPT disk image holding a VMFS6 datastore.
#include "vmfs6_builder.h"
#include "vmfs_builder.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

namespace {

using ks::build::Node;

Node textFile(const std::string &name, const std::string &text, std::uint32_t time) {
    Node n = ks::build::file(name, text.size(), 0);
    n.content = [text](std::uint64_t offset, std::uint8_t *out, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = static_cast<std::uint8_t>(text[offset + i]);
    };
    n.modifyTime = n.changeTime = time;
    return n;
}

// A flat disk whose every 512-byte sector names itself, so a hex dump of
// any part of it shows where it came from.
Node flatDisk(const std::string &vm, std::uint64_t size, std::uint32_t time) {
    Node n = ks::build::file(vm + "-flat.vmdk", size, 0);
    n.content = [vm](std::uint64_t offset, std::uint8_t *out, std::size_t count) {
        for (std::size_t i = 0; i < count;) {
            std::uint64_t sector = (offset + i) / 512;
            std::string line = vm + " disk sector " + std::to_string(sector) + "\n";
            line.resize(512, '.');
            line[511] = '\n';
            std::size_t from = static_cast<std::size_t>((offset + i) % 512);
            std::size_t n = std::min(count - i, 512 - from);
            for (std::size_t k = 0; k < n; ++k)
                out[i + k] = static_cast<std::uint8_t>(line[from + k]);
            i += n;
        }
    };
    n.modifyTime = n.changeTime = time;
    return n;
}

Node machine(const std::string &vm, std::uint64_t diskBytes, std::uint32_t time, bool thin) {
    std::string descriptor = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                             "createType=\"vmfs\"\n\n# Extent description\nRW " +
                             std::to_string(diskBytes / 512) + " VMFS \"" + vm + "-flat.vmdk\"\n\n" +
                             "ddb.adapterType = \"lsilogic\"\nddb.thinProvisioned = \"" + (thin ? "1" : "0") + "\"\n";
    std::string config = "displayName = \"" + vm + "\"\nguestOS = \"debian12-64\"\nmemSize = \"2048\"\n"
                         "numvcpus = \"2\"\nscsi0:0.fileName = \"" + vm + ".vmdk\"\n";
    std::string log;
    for (int i = 0; i < 40; ++i)
        log += "2024-05-0" + std::to_string(1 + i % 9) + "T10:" + std::to_string(10 + i) + ":00Z| vcpu-0| " + vm +
               " heartbeat " + std::to_string(i) + "\n";
    Node disk = flatDisk(vm, diskBytes, time);
    if (thin)
        for (std::uint64_t b = 4; b < diskBytes / (1 << 20); ++b)
            if (b % 8 != 0)
                disk.holes.insert(b);
    return ks::build::directory(vm, {textFile(vm + ".vmx", config, time), textFile(vm + ".vmdk", descriptor, time),
                                     disk, textFile(vm + ".log", log, time + 3600)});
}

} // namespace

// The VMFS6 datastore: a machine whose flat disk lies on large file blocks,
// one on small blocks, both with their small files kept in descriptors or
// sub-blocks.
ks::build::Vmfs6Spec datastore6() {
    ks::build::Vmfs6Spec spec;
    spec.container = ks::build::Container::Gpt;
    spec.label = "datastore6";
    spec.rootTime = 1718000000;
    Node app = machine("app01", 64ull << 20, 1718000000, false);
    Node mail = machine("mail01", 96ull << 20, 1718086400, false);
    spec.largeBlockFiles.insert("/app01/app01-flat.vmdk");
    spec.root = {app, mail,
                 ks::build::directory("templates", {textFile("README.txt", "Templates for new machines.\n", 1717900000)})};
    return spec;
}

int main(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: keelstone-mkdemo OUTPUT.img [OUTPUT-VMFS6.img]\n");
        return 2;
    }
    ks::build::VolumeSpec spec;
    spec.blockSize = 1 << 20;
    spec.container = ks::build::Container::Mbr;
    spec.root = {
        machine("web01", 64ull << 20, 1714550400, false),
        machine("db01", 128ull << 20, 1714636800, true),
        ks::build::directory("iso", {textFile("README.txt", "Installation media go here.\n", 1714000000)}),
    };
    try {
        ks::build::writeVolume(argv[1], spec);
        if (argc == 3)
            ks::build::writeVolume6({argv[2]}, datastore6());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "keelstone-mkdemo: %s\n", e.what());
        return 1;
    }
    return 0;
}
