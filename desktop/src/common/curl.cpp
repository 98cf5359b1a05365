#include "common/curl.hpp"

#include <mutex>

namespace murva::curl {

Easy make_easy() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Easy(curl_easy_init());
}

void append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

void restrict_to_http(CURL* h) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

size_t write_to_string(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    static_cast<std::string*>(user)->append(data, size * count);
  } catch (...) {
    return 0;
  }
  return size * count;
}

size_t write_bounded(char* data, size_t size, size_t count, void* user) noexcept {
  auto& body = *static_cast<BoundedBody*>(user);
  const size_t length = size * count;
  if (length > body.limit - body.bytes.size()) {
    body.over_limit = true;
    return 0;
  }
  return write_to_string(data, size, count, &body.bytes);
}

}  // namespace murva::curl
