// Which package installed a file, read from a copy of the package manager's records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/package_owner.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using murva::platform::package_owning;

TEST(PackageOwner, TheListThatNamesTheExactPathGivesThePackage) {
  const fs::path records = test_temp::make_temp_folder("dpkg-");
  fs::create_directories(records / "info");
  auto write = [&](const char* name, const char* text) {
    std::ofstream(records / "info" / name, std::ios::binary) << text;
  };
  write("murva-desktop.list", "/.\n/usr\n/usr/bin\n/usr/bin/murva\n/usr/share/doc/murva\n");
  write("libcurl4:amd64.list", "/.\n/usr/lib/x86_64-linux-gnu/libcurl.so.4");  // no last newline
  // Other records name paths too, but not as a list of what was installed.
  write("tool.md5sums", "d41d8cd98f00b204e9800998ecf8427e  /opt/murva/bin/murva\n");
  write("tool.conffiles", "/opt/tool/bin/tool\n");

  const struct {
    const char* path;
    std::optional<std::string> owner;
  } cases[] = {
      {"/usr/bin/murva", "murva-desktop"},
      {"/usr/lib/x86_64-linux-gnu/libcurl.so.4", "libcurl4:amd64"},
      {"/usr/bin/murv", std::nullopt},         // a part of a listed path
      {"/usr/bin/murva.bak", std::nullopt},    // a listed path and more
      {"/bin/murva", std::nullopt},            // the same file by another name is not listed
      {"/opt/murva/bin/murva", std::nullopt},  // an install the user made
      {"/opt/tool/bin/tool", std::nullopt},
  };
  for (const auto& c : cases) {
    auto owner = package_owning(c.path, records);
    ASSERT_TRUE(owner) << c.path << ": " << owner.error();
    EXPECT_EQ(*owner, c.owner) << c.path;
  }
  fs::remove_all(records);
}

TEST(PackageOwner, NoRecordsMeanNoPackageAndUnreadableRecordsAnError) {
  const fs::path records = test_temp::make_temp_folder("dpkg-");
  auto none = package_owning("/usr/bin/murva", records);  // no info folder: no such manager here
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  std::ofstream(records / "info") << "not a folder";
  EXPECT_FALSE(package_owning("/usr/bin/murva", records));

  fs::remove(records / "info");
  fs::create_directories(records / "info" / "broken.list");  // a list that cannot be read
  EXPECT_FALSE(package_owning("/usr/bin/murva", records));
  fs::remove_all(records);
}

TEST(PackageOwner, TheSystemsOwnRecordsAreReadByDefault) {
  if (!fs::exists("/var/lib/dpkg/info/dpkg.list")) GTEST_SKIP() << "no dpkg records here";
  auto owner = package_owning("/usr/bin/dpkg");
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(*owner, "dpkg");
}

}  // namespace
