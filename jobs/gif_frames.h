// Animated GIF pictures cut into frames: each frame becomes a stand-alone
// single-frame GIF (the file's header, logical screen and global colour
// table, the frame's own blocks, the trailer) that any GIF decoder reads,
// with its place on the logical screen, its delay and its disposal method.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ks::picture {

struct GifFrame {
    std::string data;  // the stand-alone GIF
    int left = 0, top = 0, width = 0, height = 0;
    int delay = -1;    // hundredths of a second; -1 without a graphic control block
    int disposal = 0;  // 0 to 7
};

struct GifFrames {
    bool gif = false;  // the data begin with "GIF"
    int screenWidth = 0, screenHeight = 0;
    std::vector<GifFrame> frames;  // in file order; the walk stops at the first bad block
};

// Splits a GIF into its frames. Data that do not begin with "GIF" give
// gif = false and no frames; a block that would pass the end of the data
// ends the walk with the frames found so far.
GifFrames splitGif(const std::uint8_t *data, std::size_t size);

// How long a frame stays on screen: delays below 5 hundredths (0 to 4, and
// -1 for a frame without a graphic control block) show for 100 ms, others
// for delay x 10 ms.
int frameMilliseconds(int delay);

} // namespace ks::picture
