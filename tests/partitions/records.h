// Comparing partition records with expected field values written as JSON.
#pragma once

#include "storage/device.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ks::test {

inline nlohmann::json recordJson(const Partition &p) {
    return {{"devicePath", p.devicePath}, {"name", p.name},         {"label", p.label},
            {"fsName", p.fsName},         {"origin", p.origin},     {"fsValueA", p.fsValueA},
            {"blockSize", p.blockSize},   {"fsValueB", p.fsValueB}, {"sectorSize", p.sectorSize},
            {"fsValueC", p.fsValueC},     {"fsOffsetA", p.fsOffsetA}, {"startOffset", p.startOffset},
            {"sizeBytes", p.sizeBytes},   {"fsOffsetB", p.fsOffsetB}, {"fsOffsetC", p.fsOffsetC},
            {"fsVersion", p.fsVersion}};
}

// Every field named in expected must have that value; fields not named are
// not compared. The number of records must match.
inline void expectRecords(const std::vector<nlohmann::json> &actual, const nlohmann::json &expected,
                          const std::string &context) {
    ASSERT_EQ(actual.size(), expected.size()) << context << "\n" << nlohmann::json(actual).dump(1);
    for (std::size_t i = 0; i < actual.size(); ++i)
        for (const auto &[field, value] : expected[i].items())
            EXPECT_EQ(actual[i][field], value) << context << " record " << i << " field " << field;
}

inline void expectRecords(const Device &device, const nlohmann::json &expected, const std::string &context) {
    std::vector<nlohmann::json> actual;
    for (const Partition &p : device.partitions)
        actual.push_back(recordJson(p));
    expectRecords(actual, expected, context);
}

} // namespace ks::test
