// The processor check of the module's entry: which text each combination of features gives.
#include <gtest/gtest.h>

#include <string>

#include "api/entry.hpp"

using quandel::api::missing_cpu_features;

namespace {

struct FeatureCase {
    bool avx2;
    bool fma;
    const char* missing;  // the features the text must name as lacking, or nullptr
};

class MissingFeatures : public ::testing::TestWithParam<FeatureCase> {};

TEST_P(MissingFeatures, NamesExactlyWhatIsLacking) {
    const FeatureCase c = GetParam();
    const char* text = missing_cpu_features(c.avx2, c.fma);
    if (c.missing == nullptr) {
        EXPECT_EQ(text, nullptr);
        return;
    }
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), std::string("quandel needs a processor with AVX2 and FMA; this one lacks ") + c.missing);
}

INSTANTIATE_TEST_SUITE_P(AllCombinations, MissingFeatures,
                         ::testing::Values(FeatureCase{true, true, nullptr}, FeatureCase{false, true, "AVX2"},
                                           FeatureCase{true, false, "FMA"}, FeatureCase{false, false, "AVX2 and FMA"}));

}  // namespace
