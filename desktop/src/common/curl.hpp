// Thin RAII over libcurl shared by every HTTP client of the program. Each call builds its own
// easy handle and drops it at the end, so nothing (connections, cookies) outlives a call.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The head of the final response. libcurl hands the header lines of every response it reads,
// redirects and 1xx included; a status line starts a new head, so only the last one remains.
struct Head {
  unsigned status = 0;
  // Name as received, value without surrounding blanks, in the order received.
  std::vector<std::pair<std::string, std::string>> fields;
  bool location = false;    // this head names a redirect target
  bool done = false;        // the final response's head has ended: what follows is its body
  bool redirected = false;  // a head before this one was a redirect
};

// What one transfer collects through the callbacks `start` sets.
struct Transfer {
  Head head;
  BoundedBody body;  // the final response's body; its limit is the caller's
  std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
};

// A fresh handle set up as every client of the program wants it: the URL; http and https only
// (restrict_to_http); no signals, as the clients run on threads of their own; the connect
// time-out; the final head and body into `into`, each header line and body piece also counting
// as movement. The caller adds its own policy (time-outs, redirects, limits, proxy) on the
// handle. Null when libcurl has no handle to give.
Easy start(const std::string& url, std::chrono::milliseconds connect, Transfer& into);

// What libcurl's CURLOPT_PROXY is to be for an address, from the system's proxies for it (best
// first, as URIs: "direct://" or "kind://[user:password@]host:port"): the first entry libcurl
// can use, with GIO's kinds in libcurl's terms (socks5 as socks5h, as the name goes to the
// proxy); "" for "direct://", which libcurl takes as direct whatever the environment says.
// Absent when no entry is usable (an empty list: the settings could not be read).
std::optional<std::string> proxy_option(const std::vector<std::string>& proxies);

// Takes the system's decision for the handle, so that every request of the program goes the
// way the web view's do: a proxy or direct as the system says (its exceptions already applied,
// so the environment's no_proxy does not undo its answer); libcurl's own environment rules only
// where the system gave nothing usable.
void use_system_proxies(CURL* h, const std::vector<std::string>& proxies);

}  // namespace murva::curl
