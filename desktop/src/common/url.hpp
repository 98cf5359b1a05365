// Addresses read with libcurl's URL parser, the one every request goes by, so that what the
// program checks about an address is where a request to it would connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murva::url {

struct Url {
  std::string text;    // the whole address as libcurl writes it back: what a request sends
  std::string scheme;  // in lower case
  std::string host;    // as written (an IPv6 address in brackets); empty when there is none
  uint16_t port = 0;   // as written, else the scheme's default; 0 for a scheme without one

  // http or https with a host: an address the program's clients may connect to.
  bool web() const;
  // "scheme://host:port" with the host in lower case and the port always written.
  std::string origin() const;
  // An address in 127.0.0.0/8, or [::1]. A name such as "localhost" is not: what it resolves
  // to is the resolver's to say.
  bool loopback() const;
};

// Absent when libcurl cannot read the text as an absolute address (any scheme) or it holds a
// NUL.
std::optional<Url> parse(std::string_view text);

// The origin of an address the program's clients may connect to (Url::origin), or nothing for
// an address that is not absolute http or https with a host.
std::optional<std::string> web_origin(std::string_view text);

}  // namespace murva::url
