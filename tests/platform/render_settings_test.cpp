// The render settings: the clustered anisotropies default to 3 and take a valid preference, read once.
#include <gtest/gtest.h>

#include "platform/system/config.h"
#include "platform/system/render_settings.h"

namespace {

// Checks how two cached settings follow their stored preferences. Resetting around each test makes
// its first read look at the preferences again, and clearing both keys afterwards keeps one test's
// values from the next.
class RenderSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { SysRenderSettingsResetForTesting(); }
    void TearDown() override
    {
        SysPreferencesSetValue(kSysRenderSettingsDomain, "clustered_vdm_aniso", std::nullopt);
        SysPreferencesSetValue(kSysRenderSettingsDomain, "clustered_pdm_aniso", std::nullopt);
        SysRenderSettingsResetForTesting();
    }
};

TEST_F(RenderSettingsTest, PreferencesInRangeReplaceTheDefaults)
{
    struct Case {
        std::optional<SysValue> preference;
        uint32_t expected;
    };
    // Accepted values end at 0 and 31: 32 and -1 give the default 3 and are not clamped to 31 or
    // 0. Numeric text counts as its number.
    const Case cases[] = {
        {std::nullopt, 3}, {SysValue(5), 5}, {SysValue(0), 0}, {SysValue(31), 31},
        {SysValue(32), 3}, {SysValue(-1), 3}, {SysValue("7"), 7}, {SysValue("many"), 3},
    };
    for (const Case& e : cases) {
        // Without this, the 3 read in the first case would stay and the second would not see its
        // 5.
        SysRenderSettingsResetForTesting();
        SysPreferencesSetValue(kSysRenderSettingsDomain, "clustered_vdm_aniso", e.preference);
        SysPreferencesSetValue(kSysRenderSettingsDomain, "clustered_pdm_aniso", e.preference);
        EXPECT_EQ(clustered_vdm_aniso(), e.expected);
        EXPECT_EQ(clustered_pdm_aniso(), e.expected);
    }
}

TEST_F(RenderSettingsTest, ValueIsKeptForTheProcess)
{
    EXPECT_EQ(clustered_vdm_aniso(), 3u);
    // 9 is in range, so a 3 afterwards comes from the earlier read, not from a rejected
    // preference.
    SysPreferencesSetValue(kSysRenderSettingsDomain, "clustered_vdm_aniso", SysValue(9));
    EXPECT_EQ(clustered_vdm_aniso(), 3u);
    // The two settings are independent.
    SysPreferencesSetValue(kSysRenderSettingsDomain, "clustered_pdm_aniso", SysValue(4));
    EXPECT_EQ(clustered_pdm_aniso(), 4u);
}

}  // namespace
