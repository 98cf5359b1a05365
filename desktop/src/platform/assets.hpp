// Serving the embedded web root: lookup with fallbacks, media types, decompression.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/context.hpp"

namespace murva::platform {

// The file that answers a request path (query and fragment already removed, or not: both are
// ignored). Names that match no file fall back to "<path>.html", "<path>/index.html" and last
// "index.html"; null only when the table has no start page.
const EmbeddedFile* resolve_asset(std::span<const EmbeddedFile> table, std::string_view path);

// Media type by file extension; unknown extensions are application/octet-stream.
std::string_view mime_for_path(std::string_view path);

Result<std::string> decompress(const EmbeddedFile& file);

// Every file of the table decompressed, in the table's order (a damaged file's entry is its
// error): made once, so that an answer of the app's scheme is a lookup.
using DecodedFiles = std::vector<Result<std::string>>;
DecodedFiles decompress_all(std::span<const EmbeddedFile> table);

}  // namespace murva::platform
