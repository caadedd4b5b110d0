// Nested sources: "OUTER!/path", a file of OUTER's volume opened as a disk.
// On a VMFS volume the path is the volume's ("/Root/folder/disk.vmdk"); on a
// guest file system it is the guest's own ("/images/disk.vmdk"). OUTER is
// any source, nested ones included.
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
    // The device keeps the volume or the guest file system (and with it the
    // mount) alive; it reads through OUTER's device, which goes after it.
    std::string why;
    std::optional<Device> device =
        mounted->guest
            ? openGuestDisk(std::shared_ptr<GuestFileSystem>(mounted, mounted->guest.get()), *mounted->device, inner,
                            source, why)
            : openNestedDisk(std::shared_ptr<VmfsVolume>(mounted, &mounted->volume), inner, source, why);
    if (!device) {
        context.fail(fmt::format("Open: {} failed: {}", source, why));
        return nullptr;
    }
    context.devices.push_back(std::move(*device));
    return &context.devices.back();
}

} // namespace ks::cli
