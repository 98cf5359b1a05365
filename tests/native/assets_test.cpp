#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <deque>
#include <optional>
#include <vector>

#include "platform/assets.hpp"

namespace murva::platform {
namespace {

// A small table of real Brotli-compressed files.
class Table {
 public:
  Table(std::initializer_list<std::pair<std::string, std::string>> files) {
    for (const auto& [path, body] : files) {
      size_t size = BrotliEncoderMaxCompressedSize(body.size()) + 16;
      std::string packed(size, '\0');
      BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                            reinterpret_cast<const uint8_t*>(body.data()), &size,
                            reinterpret_cast<uint8_t*>(packed.data()));
      packed.resize(size);
      paths_.push_back(path);
      packed_.push_back(packed);
      files_.push_back({paths_.back(), packed_.back(), body.size()});
    }
  }
  std::span<const EmbeddedFile> span() const { return files_; }

 private:
  std::deque<std::string> paths_, packed_;
  std::vector<EmbeddedFile> files_;
};

TEST(Assets, LookupAndFallbacks) {
  Table table({{"/index.html", "start"},
               {"/ui/app.jsx", "app source"},
               {"/guide.html", "guide"},
               {"/docs/index.html", "docs"}});
  const std::pair<const char*, const char*> cases[] = {
      {"/", "start"},
      {"", "start"},
      {"/index.html", "start"},
      {"/?token=x", "start"},
      {"/index.html?token=x", "start"},
      {"/ui/app.jsx", "app source"},
      {"/ui/app.jsx/", "app source"},
      {"/guide", "guide"},
      {"/docs", "docs"},
      {"/docs/", "docs"},
      {"/api/documents", "start"},
      {"/ui/missing.jsx", "start"},
  };
  for (const auto& [path, body] : cases) {
    const EmbeddedFile* f = resolve_asset(table.span(), path);
    ASSERT_NE(f, nullptr) << path;
    auto text = decompress(*f);
    ASSERT_TRUE(text) << path;
    EXPECT_EQ(*text, body) << path;
  }
  Table no_start({{"/a.css", "x"}});
  EXPECT_EQ(resolve_asset(no_start.span(), "/b"), nullptr);
}

TEST(Assets, MediaTypes) {
  EXPECT_EQ(mime_for_path("/index.html"), "text/html");
  EXPECT_EQ(mime_for_path("/ui/styles.css"), "text/css");
  EXPECT_EQ(mime_for_path("/ui/data.jsx"), "text/javascript");
  EXPECT_EQ(mime_for_path("/vendor/react.js"), "text/javascript");
  EXPECT_EQ(mime_for_path("/fonts/spectral-latin-400-normal.woff2"), "font/woff2");
  EXPECT_EQ(mime_for_path("/logo.SVG"), "image/svg+xml");
  EXPECT_EQ(mime_for_path("/v1.2/file"), "application/octet-stream");
}

TEST(Assets, DamagedDataIsAnError) {
  EmbeddedFile bad{"/x", "not brotli", 50};
  EXPECT_FALSE(decompress(bad));
}

// The scheme finds a file's bytes by its place in the table: a damaged file in the middle must
// keep its place, as an error, and leave its neighbours whole.
TEST(Assets, DecompressAllKeepsTheTablesOrder) {
  Table good({{"/a.css", "first"}, {"/b.bin", std::string("\0\xff\x01", 3)}, {"/c.js", ""}});
  std::vector<EmbeddedFile> files(good.span().begin(), good.span().end());
  files.insert(files.begin() + 1, EmbeddedFile{"/damaged", "not brotli", 50});
  const std::optional<std::string> expected[] = {"first", std::nullopt,
                                                 std::string("\0\xff\x01", 3), ""};
  DecodedFiles decoded = decompress_all(files);
  ASSERT_EQ(decoded.size(), std::size(expected));
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    ASSERT_EQ(decoded[i].has_value(), expected[i].has_value()) << i;
    if (expected[i]) {
      EXPECT_EQ(*decoded[i], *expected[i]) << i;
    }
  }
  EXPECT_TRUE(decompress_all({}).empty());
}

}  // namespace
}  // namespace murva::platform
