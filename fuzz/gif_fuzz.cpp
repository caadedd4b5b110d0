// Pictures read from volumes: the GIF frame splitter and the format sniffing
// of file heads.
#include "jobs/gif_frames.h"
#include "jobs/hex_picture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ks::picture::formatOfContent(data, size);
    const ks::picture::GifFrames gif = ks::picture::splitGif(data, size);
    // Every frame must be a GIF the splitter reads back as one frame.
    for (const ks::picture::GifFrame &frame : gif.frames) {
        const auto *bytes = reinterpret_cast<const std::uint8_t *>(frame.data.data());
        if (ks::picture::splitGif(bytes, frame.data.size()).frames.size() != 1)
            __builtin_trap();
    }
    return 0;
}
