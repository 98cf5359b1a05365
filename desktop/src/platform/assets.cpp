/*
 * Answers lookups into the table of embedded, Brotli-compressed web files. resolve_asset
 * normalises a request path and tries it with fallbacks. mime_for_path names the file's type by
 * its extension. decompress and decompress_all expand files to their recorded sizes. Lookups are
 * linear scans by exact path.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.hpp"

namespace murva::platform {

namespace {

const EmbeddedFile* find(std::span<const EmbeddedFile> table, std::string_view key) {
  // The comparison is exact and case-sensitive; an absent path gives null.
  auto it = std::find_if(table.begin(), table.end(),
                         [&](const EmbeddedFile& f) { return f.path == key; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

const EmbeddedFile* resolve_asset(std::span<const EmbeddedFile> table, std::string_view path) {
  // With the next two lines, "/app/?x=1#top" becomes "/app", and an empty path becomes the start
  // page.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string key = path.empty() ? "/index.html" : std::string(path);
  if (!key.starts_with('/')) key.insert(key.begin(), '/');
  // For "/about" the tries are "/about", "/about.html" and "/about/index.html", then
  // "/index.html".
  for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
    if (const EmbeddedFile* f = find(table, candidate)) return f;
  }
  return find(table, "/index.html");
}

std::string_view mime_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".jsx", "text/javascript"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain"},
  }};
  auto dot = path.rfind('.');
  // A dot counts only within the last path segment, so "/v1.2/readme" has no extension.
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    // Lowercased, so ".PNG" matches ".png".
    const std::string ext = text::ascii_lower(path.substr(dot));
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

Result<std::string> decompress(const EmbeddedFile& file) {
  // The buffer is exactly the recorded size. A result of any other length is reported as damaged,
  // as is a failed decode.
  std::string out(file.size, '\0');
  size_t out_size = out.size();
  auto status = BrotliDecoderDecompress(file.compressed.size(),
                                        reinterpret_cast<const uint8_t*>(file.compressed.data()),
                                        &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.size) {
    return unexpected(std::string("embedded file is damaged: ") + std::string(file.path));
  }
  return out;
}

DecodedFiles decompress_all(std::span<const EmbeddedFile> table) {
  DecodedFiles files;
  files.reserve(table.size());
  // A damaged file does not stop the rest: its slot holds the error.
  for (const EmbeddedFile& file : table) files.push_back(decompress(file));
  return files;
}

}  // namespace murva::platform
