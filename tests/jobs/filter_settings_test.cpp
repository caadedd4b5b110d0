#include "jobs/filter_settings.h"

#include <gtest/gtest.h>

namespace ks {
namespace {

TEST(FilterSettings, SizeFieldsTimesTheirUnit) {
    struct Case {
        const char *text;
        int unit;
        std::int64_t bytes;
    } cases[] = {
        {"2", 3, 2147483648LL},      {"2", 4, 2199023255552LL}, {"15", 1, 15360},
        {"abc", 2, 0},               {"", 0, 0},                {" 7x", 0, 7},
        {"-3", 1, -3072},            {"99999999999", 4, INT64_MAX},
        {"99999999999999999999", 0, INT64_MAX},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sizeLimit(c.text, c.unit), c.bytes) << c.text << " unit " << c.unit;
}

TEST(FilterSettings, DefaultsLetEverythingThrough) {
    FilterSettings s;
    EXPECT_EQ(s.minSize, 0u);
    EXPECT_EQ(s.maxSize, 18446744073709551615ULL);
    EXPECT_EQ(s.maxTime, 18446744073709551615ULL);
}

} // namespace
} // namespace ks
