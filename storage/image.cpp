#include "storage/image.h"

#include "storage/containers/container.h"
#include "storage/file_source.h"

#include <filesystem>

namespace ks {

std::string imagePath(const std::string &path) {
    return std::filesystem::absolute(path).lexically_normal().string();
}

Device imageFileDevice(const std::string &path, std::int64_t sizeBytes) {
    Device device;
    device.kind = DeviceKind::ImageFile;
    device.path = path;
    device.displayName = path;
    device.serial = "vmdk";
    device.bytesPerSector = 512;
    device.sizeBytes = sizeBytes;
    return device;
}

std::shared_ptr<const ByteSource> openImageSource(const std::string &path, std::string *why) {
    return openByContent(path, why);
}

std::optional<Device> openImage(const std::string &path, std::string *why) {
    const std::string full = imagePath(path);
    // A file that cannot be opened leaves errno for the caller to tell; why
    // says so for a pipe, folder or the like, which is no image at all.
    std::string openWhy;
    std::shared_ptr<FileSource> file = FileSource::open(full, &openWhy);
    if (!file) {
        const int error = errno;
        if (why && openWhy.ends_with(os::kNotDiskOrImage))
            *why = openWhy;
        errno = error;
        return std::nullopt;
    }
    Device device = imageFileDevice(full, file->size());
    const ContainerFormat format = sniffContainer(*file);
    if (format == ContainerFormat::Raw) {
        // A raw image is read by path, opened for each job as it always was.
        return device;
    }
    file.reset();
    std::string reason;
    std::shared_ptr<const ContainerSource> container = openContainer(full, format, &reason);
    if (!container) {
        if (why)
            *why = reason;
        return std::nullopt;
    }
    device.sizeBytes = container->size();
    device.bytesPerSector = static_cast<std::int32_t>(container->sectorSize());
    device.container = container->format();
    device.source = std::move(container);
    return device;
}

} // namespace ks
