// Names a download is saved under: the page's suggestion, numbered when taken, shortened to
// what the file system holds.
#include <gtest/gtest.h>

#include <string>

#include "platform/download_name.hpp"

namespace murva::platform {
namespace {

TEST(DownloadName, TakesTheLastComponentAndNumbersFurtherAttempts) {
  struct Case {
    const char* suggested;
    unsigned attempt;
    const char* name;
  } cases[] = {
      {"credit-notes.xlsx", 0, "credit-notes.xlsx"},
      {"credit-notes.xlsx", 1, "credit-notes (1).xlsx"},
      {"../../etc/passwd", 0, "passwd"},
      {"dir/", 0, "download"},
      {"..", 0, "download"},
      {"", 2, "download (2)"},
      {".bashrc", 1, ".bashrc (1)"},
      {"archive.tar.gz", 3, "archive.tar (3).gz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_file_name(c.suggested, c.attempt, 255), c.name) << c.suggested;
  }
}

TEST(DownloadName, ALongNameIsCutOnACharacterBoundaryKeepingItsExtension) {
  std::string stem;
  while (stem.size() < 300) stem += "é-";  // two-byte characters among one-byte ones
  for (unsigned attempt : {0u, 1u, 12u}) {
    std::string name = download_file_name(stem + ".xlsx", attempt, 255);
    EXPECT_LE(name.size(), 255u);
    EXPECT_GE(name.size(), 250u);
    std::string tail = attempt == 0 ? ".xlsx" : " (" + std::to_string(attempt) + ").xlsx";
    ASSERT_TRUE(name.ends_with(tail)) << name;
    std::string kept = name.substr(0, name.size() - tail.size());
    EXPECT_TRUE(stem.starts_with(kept));
    // The cut leaves no half character behind.
    EXPECT_NE(static_cast<unsigned char>(kept.back()), 0xC3) << name;
  }
  // An "extension" that would take most of the room is cut like the rest of the name.
  std::string odd = "report." + std::string(300, 'x');
  std::string name = download_file_name(odd, 0, 255);
  EXPECT_EQ(name, odd.substr(0, 255));
}

}  // namespace
}  // namespace murva::platform
