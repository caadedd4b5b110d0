// The tree of the mount and listing benchmarks: top folders "vmA" of up to
// 10 subfolders "diskB" of 1,000 files "fileC.log" of 64 bytes each (kept in
// their descriptors); `subfolders` subfolders in all.
#pragma once

#include "vmfs_builder.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

inline std::vector<ks::build::Node> entryTree(long subfolders,
                                              ks::build::Placement folders = ks::build::Placement::Auto) {
    std::vector<ks::build::Node> root;
    for (long a = 0; a * 10 < subfolders; ++a) {
        ks::build::Node top = ks::build::directory("vm" + std::to_string(a), {});
        top.placement = folders;
        for (long b = 0; b < 10 && a * 10 + b < subfolders; ++b) {
            ks::build::Node sub = ks::build::directory("disk" + std::to_string(b), {});
            sub.placement = folders;
            for (int c = 0; c < 1000; ++c)
                sub.children.push_back(ks::build::file("file" + std::to_string(c) + ".log", 64, c));
            top.children.push_back(std::move(sub));
        }
        root.push_back(std::move(top));
    }
    return root;
}

// The options of the tree benchmarks: [--entries N] [--rounds N] [FOLDER].
struct TreeOptions {
    long entries = 100000;
    int rounds = 3;
    std::filesystem::path folder = std::filesystem::current_path();
};

inline TreeOptions treeOptions(int argc, char **argv) {
    TreeOptions o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--entries" && i + 1 < argc)
            o.entries = std::max(1000L, std::atol(argv[++i]));
        else if (a == "--rounds" && i + 1 < argc)
            o.rounds = std::max(1, std::atoi(argv[++i]));
        else
            o.folder = a;
    }
    return o;
}

} // namespace bench
