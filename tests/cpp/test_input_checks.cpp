// The input checks' building blocks: the UTF-8 test that ids must pass (it must agree with
// Python's decoder, which builds the result keys) and the byte counts that memory messages show.
#include <gtest/gtest.h>

#include <string>

#include "solver/memory.hpp"
#include "solver/validation.hpp"

namespace tavro {
namespace {

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, AgreesWithPythonsDecoder) { EXPECT_EQ(isValidUtf8(GetParam().text), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Ids, Utf8,
    ::testing::Values(Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "Pump 1", true},
                      Utf8Case{"Nul", std::string("A\0B", 3), true}, Utf8Case{"TwoBytes", "\xc3\xa9", true},
                      Utf8Case{"ThreeBytes", "\xe2\x82\xac", true}, Utf8Case{"FourBytes", "\xf0\x9f\x92\xa7", true},
                      Utf8Case{"LastCodePoint", "\xf4\x8f\xbf\xbf", true}, Utf8Case{"LoneContinuation", "\x80", false},
                      Utf8Case{"Latin1", "\xff", false}, Utf8Case{"OverlongNul", "\xc0\x80", false},
                      Utf8Case{"OverlongThree", "\xe0\x80\xaf", false}, Utf8Case{"Surrogate", "\xed\xa0\x80", false},
                      Utf8Case{"BeyondUnicode", "\xf4\x90\x80\x80", false}, Utf8Case{"LeadF5", "\xf5\x80\x80\x80", false},
                      Utf8Case{"Truncated", "\xe2\x82", false}, Utf8Case{"BadContinuation", "\xe2\x28\xa1", false}),
    [](const ::testing::TestParamInfo<Utf8Case>& p) { return std::string(p.param.name); });

TEST(FormatBytes, ThreeSignificantDigitsWithABinaryUnit) {
    EXPECT_EQ(formatBytes(0.0), "0 B");
    EXPECT_EQ(formatBytes(1023.0), "1023 B");
    EXPECT_EQ(formatBytes(1536.0), "1.50 KiB");
    EXPECT_EQ(formatBytes(21843120000.0), "20.3 GiB");
    EXPECT_EQ(formatBytes(200.0 * 1024 * 1024 * 1024 * 1024), "200 TiB");
}

TEST(AvailableMemory, IsAPositiveFigure) { EXPECT_GT(availableMemoryBytes(), 0u); }

}  // namespace
}  // namespace tavro
