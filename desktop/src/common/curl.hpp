// Thin RAII over libcurl shared by every HTTP client of the program. Each call builds its own
// easy handle and drops it at the end, so nothing (connections, cookies) outlives a call.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <string>

namespace murva::curl {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// A fresh easy handle; libcurl's global state is initialised once, thread-safely, on first use.
Easy make_easy();

// Appends one raw header line ("Name: value") to a list.
void append(Slist& list, const std::string& line);

// libcurl serves file://, ftp:// and more unless told otherwise, also when following redirects.
void restrict_to_http(CURL* h);

// Write callback that appends to a std::string; set CURLOPT_WRITEDATA to the string. When
// memory runs out the transfer ends with a write error (nothing is thrown through libcurl).
size_t write_to_string(char* data, size_t size, size_t count, void* user) noexcept;

// A body read into memory up to a limit: a longer one ends the transfer with a write error and
// sets over_limit, so an answer cannot take the process's memory.
struct BoundedBody {
  std::string bytes;
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  bool over_limit = false;
};
// Write callback for a BoundedBody; set CURLOPT_WRITEDATA to it.
size_t write_bounded(char* data, size_t size, size_t count, void* user) noexcept;

}  // namespace murva::curl
