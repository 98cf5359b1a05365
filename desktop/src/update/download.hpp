// The update's downloads (the feed and the package): which addresses may be fetched, and a
// bounded GET.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace murva::update {

// https anywhere; plain http only to a literal loopback address.
bool update_url_allowed(std::string_view url);

// How much an update may read, and how long its downloads may stall. Managed state; without it,
// these defaults.
struct UpdateLimits {
  std::size_t feed_bytes = 1024 * 1024;           // a feed is well under a kilobyte
  std::size_t package_bytes = 256 * 1024 * 1024;  // the program is about 25 MiB
  // Less than a byte a second for this long ends a download (a server that sent its head and
  // fell silent would otherwise hold it until it closes the connection).
  std::chrono::seconds stall{60};
};

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// GET of an allowed address, redirects to https only; fails when more than `limit` bytes
// arrive or less than a byte a second for `stall`.
Result<HttpAnswer> http_get(const std::string& url, std::size_t limit, std::chrono::seconds stall);

}  // namespace murva::update
