// Nested sources: "OUTER!/Root/folder/disk.vmdk", a file of the VMFS volume
// of OUTER opened as a disk; OUTER is any source, nested ones included.
#include "cli/mount.h"
#include "jobs/nested_disk.h"

#include <fmt/format.h>

namespace ks::cli {

bool isNestedSource(const std::string &source) { return source.find("!/") != std::string::npos; }

Device *openNestedSource(Context &context, const std::string &source) {
    const std::size_t bang = source.rfind("!/");
    const std::string outer = source.substr(0, bang);
    const std::string inner = source.substr(bang + 1);
    auto mounted = std::make_shared<Mounted>();
    if (!mountSource(context, outer, *mounted))
        return nullptr;
    if (mounted->guest) {
        context.fail(fmt::format("Open: {} failed: {} holds {}, not VMFS; its files are read with ls, cat and cp",
                                 source, outer, mounted->guest->typeName()));
        return nullptr;
    }
    // The device keeps the volume (and with it the mount) alive.
    std::shared_ptr<VmfsVolume> volume(mounted, &mounted->volume);
    std::string why;
    std::optional<Device> device = openNestedDisk(volume, inner, source, why);
    if (!device) {
        context.fail(fmt::format("Open: {} failed: {}", source, why));
        return nullptr;
    }
    context.devices.push_back(std::move(*device));
    return &context.devices.back();
}

} // namespace ks::cli
