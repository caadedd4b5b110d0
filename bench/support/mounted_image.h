// A built test volume mounted by the engine for a benchmark: errors go to
// stderr, everything else is dropped; file() is the first entry under Root.
// With mountNow false the image is only opened, and mount() mounts it (so
// that a benchmark can time the mount alone).
#pragma once

#include "jobs/sources.h"
#include "vmfs/volume.h"

#include <cstdio>
#include <filesystem>

namespace bench {

class MountedImage {
public:
    explicit MountedImage(const std::filesystem::path &image, bool mountNow = true) {
        ks::addImage(image.string(), devices_);
        partition_.fsName = "VMFS";
        partition_.sectorSize = 512;
        volume.log = &log_;
        volume.device = &devices_.back();
        volume.partition = &partition_;
        if (mountNow)
            mount();
    }
    void mount() {
        ks::mountVolume(volume);
        for (ks::VmfsFileEntry *root : ks::topContainers(volume, ks::kRootKey))
            if (!root->children.empty())
                file_ = root->children.front();
        if (!file_)
            std::fprintf(stderr, "mount failed\n");
    }
    const ks::VmfsFileEntry *file() const { return file_; }
    ks::VmfsVolume volume;

private:
    class ErrorsOnly : public ks::LogSink {
    public:
        void post(const ks::LogRecord &r) override {
            if (r.level == ks::kLogError)
                std::fprintf(stderr, "%s: %s\n", r.source.c_str(), r.message.c_str());
        }
    };
    ks::DeviceList devices_;
    ks::Partition partition_;
    ErrorsOnly log_;
    const ks::VmfsFileEntry *file_ = nullptr;
};

} // namespace bench
