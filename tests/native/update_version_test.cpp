// Version order, allowed addresses and the configured release key.
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "update/updater.hpp"

namespace {

using namespace murva::update;

TEST(UpdateVersion, SemanticOrderIsNumericWithPreReleasesBelowTheirRelease) {
  // The order encodes the pre-release rules: identifiers are compared left to right, numeric ones
  // by value (beta.2 before beta.11), alphanumeric ones as text, and a shorter list that is a
  // prefix sorts first.
  const std::vector<std::string> ascending = {
      "0.1.3",       "0.1.24",        "0.1.25-alpha",   "0.1.25-alpha.1", "0.1.25-alpha.beta",
      "0.1.25-beta", "0.1.25-beta.2", "0.1.25-beta.11", "0.1.25-rc.1",    "0.1.25",
      "0.2.0",       "1.0.0",         "10.0.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = parse_semver(ascending[i]);
      auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[j];
      // Comparing positions with <=> makes every ordered pair, including equal ones, check less,
      // equal and greater against the list order.
      EXPECT_EQ(compare_semver(*a, *b), i <=> j) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata after '+' is ignored when comparing.
  EXPECT_EQ(compare_semver(*parse_semver("0.1.24+build.7"), *parse_semver("0.1.24")),
            std::strong_ordering::equal);
}

TEST(UpdateVersion, MalformedVersionsAreRefused) {
  // Leading zeros, empty pre-release or build parts, a component past the 64-bit range and
  // surrounding whitespace must all fail.
  for (const char* text : {"", "1.0", "1.0.0.0", "01.0.0", "v1.0.0", "1.0.0-", "1.0.0-01", "1.0.0+",
                           "1.a.0", "1..0", "18446744073709551616.0.0", " 1.0.0"}) {
    EXPECT_FALSE(parse_semver(text)) << text;
  }
}

TEST(UpdateVersion, OnlyHttpsOrPlainHttpToLoopback) {
  // Plain http passes for any 127.x.x.x host or [::1]; with userinfo, the host after '@' decides.
  const std::pair<const char*, bool> cases[] = {
      {"https://releases.example.com/latest.json", true},
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://127.9.9.9/latest.json", true},
      {"http://[::1]:8080/latest.json", true},
      {"http://releases.example.com/latest.json", false},
      {"http://127.0.0.1@example.com/latest.json", false},
      {"http://10.0.0.1/latest.json", false},
      {"file:///etc/passwd", false},
      {"ftp://127.0.0.1/latest.json", false},
      {"not a url", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(update_url_allowed(url), allowed) << url;
  }
}

// A configured key that cannot be read would turn every update check into a silent no-op.
TEST(UpdateVersion, ConfiguredKeyAndVersionAreReadable) {
  EXPECT_TRUE(parse_minisign_public_key(murva::build::kUpdatePublicKey));
  EXPECT_TRUE(parse_semver(murva::build::kVersion));
}

}  // namespace
