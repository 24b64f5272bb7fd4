// The example settings file that the package installs: once copied and made private, as its
// own comments say, the programs take it as it stands.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/settings.h"
#include "tests/support/scratch_folder.h"

namespace paydemo {
namespace {

TEST(ExampleSettingsTest, LoadsOnceCopiedAndMadePrivate) {
  const testing::ScratchFolder scratch("paydemo-example");
  ASSERT_FALSE(scratch.path().empty());
  const std::filesystem::path dir = scratch.path();
  const std::filesystem::path copy = dir / "paydemo.ini";
  std::filesystem::copy_file(PAYDEMO_EXAMPLE_SETTINGS, copy);
  std::filesystem::permissions(
      copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const SettingsOrError loaded = LoadSettings(copy.string());
  ASSERT_TRUE(loaded.settings) << loaded.error;
  EXPECT_EQ(loaded.settings->base_url, "https://payments.example.com");
  EXPECT_EQ(loaded.settings->ca_file, "");
  EXPECT_EQ(loaded.settings->account.clientid, 1032);
  EXPECT_EQ(loaded.settings->account.siteid, 228226448);
  EXPECT_EQ(loaded.settings->account.priceid, 74);
  EXPECT_EQ(loaded.settings->account.password, "replace with your password");
  EXPECT_EQ(loaded.settings->code_page.number(), 1252);
}

}  // namespace
}  // namespace paydemo
