/*
 * Checks the values that the application configuration and the default window icon hold: the icon
 * pixel by pixel, the updater settings by running the version and the key through their parsers.
 */
#include "config/app_configuration.hpp"

#include <gtest/gtest.h>

#include "platform/minisign.hpp"
#include "platform/semantic_version.hpp"

namespace tavrin {
namespace {

TEST(DefaultWindowIconTest, OpaqueDarkMarkOnWhite) {
  const WindowIcon& icon = default_window_icon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  int dark = 0;
  int white = 0;
  // Four bytes make a pixel, red, green, blue and alpha, so 32 * 32 pixels are the 4096 bytes
  // asserted above; that assertion keeps the indexing here in range.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    EXPECT_EQ(icon.rgba[i + 3], 255) << "pixel " << i / 4;
    const int luminance = (icon.rgba[i] + icon.rgba[i + 1] + icon.rgba[i + 2]) / 3;
    if (luminance < 64) ++dark;
    if (luminance == 255) ++white;
  }
  EXPECT_GT(dark, 32);
  EXPECT_GT(white, 512);
  // A white square: the border rows and columns carry no ink.
  for (int k = 0; k < 32; ++k) {
    // The k-th pixel of the top row, bottom row, left column and right column: for k = 5 these are
    // 5, 997, 160 and 191.
    for (const int index : {k, 31 * 32 + k, k * 32, k * 32 + 31}) {
      EXPECT_EQ(icon.rgba[index * 4], 255) << "border pixel " << index;
    }
  }
}

TEST(AppConfigurationTest, UpdaterSettingsAreUsable) {
  const AppConfiguration& config = app_configuration();
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  const std::string& endpoint = config.updater.endpoints[0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/downloads/installer/latest.json")) << endpoint;
  EXPECT_TRUE(SemanticVersion::parse(config.version).has_value());

  // The key is a whole minisign public-key file that the verifier reads.
  EXPECT_EQ(config.updater.pubkey.size(), 152u);
  const auto key = minisign::read_public_key(config.updater.pubkey);
  EXPECT_TRUE(key.has_value()) << key.error();
}

}  // namespace
}  // namespace tavrin
