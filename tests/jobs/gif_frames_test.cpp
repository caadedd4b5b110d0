#include "jobs/gif_frames.h"

#include "gif_bytes.h"

#include <gtest/gtest.h>

#include <string>

using namespace ks::picture;

using ks::test::GifBytes;

namespace {

GifFrames split(const GifBytes &gif) { return splitGif(gif.data(), gif.bytes.size()); }

} // namespace

TEST(GifFrames, FramesWithTheirPlaceDelayAndDisposal) {
    GifBytes gif;
    gif.application().control(0, 2).image(0, 0).comment("x").control(4, 3).comment("y").image(3, 2).image(1, 1).end();
    GifFrames got = split(gif);
    EXPECT_TRUE(got.gif);
    EXPECT_EQ(got.screenWidth, 4);
    EXPECT_EQ(got.screenHeight, 3);
    ASSERT_EQ(got.frames.size(), 3u);
    EXPECT_EQ(got.frames[0].delay, 0);
    EXPECT_EQ(got.frames[0].disposal, 2);
    EXPECT_EQ(got.frames[1].delay, 4);
    EXPECT_EQ(got.frames[1].disposal, 3);
    EXPECT_EQ(got.frames[1].left, 3);
    EXPECT_EQ(got.frames[1].top, 2);
    EXPECT_EQ(got.frames[1].width, 1);
    EXPECT_EQ(got.frames[1].height, 1);
    EXPECT_EQ(got.frames[2].delay, -1); // no graphic control block
    EXPECT_EQ(got.frames[2].disposal, 0);

    // Each frame stands alone: the head, its blocks from the control block
    // (the comment after it included), the trailer.
    GifBytes second;
    second.control(4, 3).comment("y").image(3, 2).end();
    EXPECT_EQ(got.frames[1].data, second.bytes);
    GifBytes third;
    third.image(1, 1).end();
    EXPECT_EQ(got.frames[2].data, third.bytes);
}

TEST(GifFrames, DamagedAndOtherData) {
    // Cut inside the second frame: the first is kept.
    GifBytes gif;
    gif.control(10, 0).image(0, 0).control(10, 0).image(1, 1);
    std::string cut = gif.bytes.substr(0, gif.bytes.size() - 3);
    GifFrames got = splitGif(reinterpret_cast<const std::uint8_t *>(cut.data()), cut.size());
    EXPECT_EQ(got.frames.size(), 1u);
    // An unknown block ends the walk too.
    GifBytes odd;
    odd.image(0, 0);
    odd.bytes += "?";
    odd.image(0, 0).end();
    EXPECT_EQ(split(odd).frames.size(), 1u);
    // A global table that passes the end: a GIF without frames.
    std::string shortTable = GifBytes().bytes.substr(0, 15);
    got = splitGif(reinterpret_cast<const std::uint8_t *>(shortTable.data()), shortTable.size());
    EXPECT_TRUE(got.gif);
    EXPECT_TRUE(got.frames.empty());
    // "GIX" and other data are no GIF.
    for (std::string other : {std::string("GIX89a"), std::string("\x89PNG"), std::string()}) {
        got = splitGif(reinterpret_cast<const std::uint8_t *>(other.data()), other.size());
        EXPECT_FALSE(got.gif) << other;
        EXPECT_TRUE(got.frames.empty());
    }
}

TEST(GifFrames, FrameTiming) {
    const std::pair<int, int> cases[] = {{-1, 100}, {0, 100}, {4, 100}, {5, 50}, {50, 500}, {65535, 655350}};
    for (auto [delay, ms] : cases)
        EXPECT_EQ(frameMilliseconds(delay), ms) << delay;
}
