// Whether the user may replace the installed program: the permission bits decide.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "update/install.hpp"

namespace {

TEST(UpdateInstallRule, TheBitsOfTheUsersOwnClassDecide) {
  using murva::update::bits_grant;
  const murva::update::User user{.uid = 1000, .groups = {1000, 27}};
  const struct {
    const char* name;
    murva::update::FileAccess file;
    mode_t wanted;
    bool granted;
  } cases[] = {
      {"owner may write", {0755, 1000, 1000}, S_IWOTH, true},
      {"owner's bits forbid, others' allow", {0557, 1000, 1000}, S_IWOTH, false},
      {"member of a further group", {0575, 0, 27}, S_IWOTH | S_IXOTH, true},
      {"folder writable but not searchable", {0660, 1000, 1000}, S_IWOTH | S_IXOTH, false},
      {"someone else's program", {0755, 0, 0}, S_IWOTH, false},
      {"others may write", {0757, 0, 0}, S_IWOTH, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bits_grant(c.file, user, c.wanted), c.granted) << c.name;
  }
  // Root reads its own bits like anyone: a folder it marked read-only stays so.
  EXPECT_FALSE(bits_grant({0555, 0, 0}, {.uid = 0, .groups = {0}}, S_IWOTH));
  EXPECT_TRUE(bits_grant({0755, 0, 0}, {.uid = 0, .groups = {0}}, S_IWOTH));
}

}  // namespace
