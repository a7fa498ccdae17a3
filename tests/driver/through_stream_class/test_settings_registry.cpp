// Settings persistence as the registry and the property set show it: what
// the first stop writes, a gain without a stored value, the reload at a
// format change, a store that cannot be written. Run on the linked driver
// and on the binary.
#include "tests/driver/through_stream_class/settings_registry_fixture.h"

namespace drivertest {
namespace {

TEST_F(SettingsRegistryTest, WithoutAKeyTheInitialValuesStayAndTheFirstStopWritesAll)
{
    Up();
    Open();
    EXPECT_EQ(Get(7), 100u);
    EXPECT_EQ(Get(8), 500u);
    EXPECT_EQ(Get(36), 25u);
    EXPECT_EQ(Get(22), 1u);
    EXPECT_EQ(Get(29), 16u);
    EXPECT_FALSE(RegistryView::Read(L"Exposal").has_value()) << "loading creates nothing";
    Close();
    ASSERT_EQ(kInitialValues.size(), 32u);
    ExpectSaved(kInitialValues);
}

// A gain whose table yields none is not written: the stored value stays.
TEST_F(SettingsRegistryTest, GainWithoutAValueLeavesTheStoredOne)
{
    RegistryView::WriteDword(L"R_Gain", 1000);
    Up();
    Open();
    EXPECT_EQ(Get(8), 1000u);
    Set(8, 0);
    Set(9, 127250);
    Close();
    EXPECT_EQ(RegistryView::ReadDword(L"R_Gain"), std::optional<ULONG>(1000));
    EXPECT_FALSE(RegistryView::Read(L"B_Gain").has_value()) << "never stored, still absent";
    EXPECT_EQ(RegistryView::ReadDword(L"G_Gain"), std::optional<ULONG>(500));
}

// Loads after the format change overwrite what was set since the last save.
TEST_F(SettingsRegistryTest, FormatChangeReloadsTheSavedState)
{
    RegistryView::WriteDword(L"Contrast", 30);
    Up();
    Open();
    Set(11, 40);
    const KS_DATAFORMAT_VIDEOINFOHEADER format = support::VideoFormat(800, 600);
    ASSERT_EQ(stream_->SetFormat(&format.DataFormat), STATUS_SUCCESS);
    EXPECT_EQ(Get(11), 30u);
}

// A store whose folder is gone cannot take the new key: nothing is saved,
// the store says why, and the settings stay in use.
TEST_F(SettingsRegistryTest, SaveToAStoreThatCannotBeWrittenStoresNothing)
{
    standin::SetRegistryStore(systemRoot_ + "/gone/registry.store");
    Up();
    Open();
    Set(7, 321);
    Close();
    EXPECT_FALSE(RegistryView::Read(L"Exposal").has_value());
    EXPECT_FALSE(standin::RegistryProblems().empty());
    EXPECT_EQ(Get(7), 321u);
    Down();
    standin::SetRegistryStore("");
}

}  // namespace
}  // namespace drivertest
