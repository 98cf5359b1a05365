#include "worker/tally_client.hpp"

#include <bit>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "common/curl.hpp"
#include "common/socket_table.hpp"
#include "common/text.hpp"
#include "worker/tally_port.hpp"

namespace murva::worker {

namespace {

constexpr std::size_t kMaxReplyBytes = 10 * 1024 * 1024;
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr long kMaxRedirects = 5;
// libcurl keeps its time-out as an int of milliseconds; longer values are clamped (24.8 days).
constexpr uint64_t kMaxTimeoutMs = INT_MAX;

// ---- sanitizing ----------------------------------------------------------------------------

bool xml_char_allowed(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when the body of "&#…;" (between "#" and ";") names a character XML 1.0 allows.
bool numeric_reference_allowed(std::string_view body) {
  if (body.empty()) return false;
  const bool hex = body[0] == 'x' || body[0] == 'X';
  std::string_view number = hex ? body.substr(1) : body;
  if (!number.empty() && number[0] == '+') number.remove_prefix(1);
  if (number.empty()) return false;
  uint64_t value = 0;
  for (char c : number) {
    const int d = digit_value(c, hex);
    if (d < 0) return false;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    if (value > UINT32_MAX) return false;
  }
  return xml_char_allowed(static_cast<uint32_t>(value));
}

// A byte the block scan stops at: C0 controls other than tab, LF and CR; "&"; and 0xEF, the
// lead byte of U+FFFE and U+FFFF.
bool stops_scan(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == '&' || c == 0xEF;
}

// Sixteen bytes at a time; the compilers turn this into the target's vector instructions.
using Block = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kBlock = sizeof(Block);
static_assert(std::endian::native == std::endian::little, "the block scan reads lanes low-first");

constexpr Block splat(unsigned char c) {
  return Block{c, c, c, c, c, c, c, c, c, c, c, c, c, c, c, c};
}

// Bytes of the block that stop the scan, as 0xFF lanes.
Block stops_in(const char* p) {
  Block v;
  std::memcpy(&v, p, kBlock);
  const auto below_space = (v & splat(0xE0)) == splat(0);
  const auto tab_lf_cr = ((v | splat(0x04)) == splat('\r')) | (v == splat('\n'));  // 9|4 = 13
  return reinterpret_cast<Block>((below_space & ~tab_lf_cr) | (v == splat('&')) |
                                 (v == splat(0xEF)));
}

// One bit a byte (bit k for byte k) of a block's 0xFF lanes.
uint64_t bits_of(Block stops) {
  uint64_t lanes[2];
  std::memcpy(lanes, &stops, sizeof lanes);
  // Gathers the top bit of each byte into the top byte of the product, low byte first.
  constexpr uint64_t kTops = 0x8080808080808080ULL, kGather = 0x0002040810204081ULL;
  return (((lanes[0] & kTops) * kGather) >> 56) | ((((lanes[1] & kTops) * kGather) >> 56) << 8);
}

bool none(Block stops) {
  uint64_t lanes[2];
  std::memcpy(lanes, &stops, sizeof lanes);
  return (lanes[0] | lanes[1]) == 0;
}

constexpr std::size_t kChunk = 4 * kBlock;

// Finds, in order, the bytes that stop the scan. Each stretch of 64 bytes is looked at once;
// its stops are kept as a bit mask for the calls that follow.
class StopScanner {
 public:
  StopScanner(const char* in, std::size_t n) : in_(in), n_(n) {}

  // Position of the first stop at or after i, or n.
  std::size_t next(std::size_t i) {
    if (have_mask_ && i >= base_ && i < base_ + kChunk) {
      const uint64_t ahead = mask_ & (~uint64_t{0} << (i - base_));
      if (ahead != 0) return base_ + static_cast<std::size_t>(std::countr_zero(ahead));
      i = base_ + kChunk;
    }
    for (; i + kChunk <= n_; i += kChunk) {
      const char* p = in_ + i;
      const Block s0 = stops_in(p), s1 = stops_in(p + kBlock), s2 = stops_in(p + 2 * kBlock),
                  s3 = stops_in(p + 3 * kBlock);
      if (none(s0 | s1 | s2 | s3)) continue;
      have_mask_ = true;
      base_ = i;
      mask_ = bits_of(s0) | bits_of(s1) << 16 | bits_of(s2) << 32 | bits_of(s3) << 48;
      return i + static_cast<std::size_t>(std::countr_zero(mask_));
    }
    while (i < n_ && !stops_scan(static_cast<unsigned char>(in_[i]))) ++i;
    return i;
  }

 private:
  const char* in_;
  std::size_t n_;
  bool have_mask_ = false;
  std::size_t base_ = 0;  // start of the stretch whose stops mask_ holds
  uint64_t mask_ = 0;
};

}  // namespace

std::string sanitize_tally_xml(std::string_view text) {
  const char* in = text.data();
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);  // characters are only dropped, or "X" rewritten as "x": never more bytes
  // Kept text is copied in runs: from `run` up to the next byte that is dropped or rewritten.
  std::size_t run = 0;
  auto keep_until = [&](std::size_t end) { out.append(in + run, end - run); };
  // Writes the numeric reference whose "#" is at `hash` (its "&" already written) when XML
  // allows it, else takes the "&" back; returns where the pass goes on.
  auto reference = [&](std::size_t hash) -> std::size_t {
    const void* semi = std::memchr(in + hash + 1, ';', n - hash - 1);
    if (semi == nullptr) {  // unterminated: the rest of the text goes
      out.pop_back();
      run = n;
      return n;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(semi) - in);
    if (!numeric_reference_allowed(text.substr(hash + 1, end - hash - 1))) {
      out.pop_back();
    } else {
      out.push_back('#');
      if (in[hash + 1] == 'X') {
        out.push_back('x');
        out.append(in + hash + 2, end - hash - 2);
      } else {
        out.append(in + hash + 1, end - hash - 1);
      }
      out.push_back(';');
    }
    run = end + 1;
    return end + 1;
  };
  // After a drop, a kept "&" and a "#" that now follow each other would read as a reference
  // that was never checked: check it as one.
  auto after_drop = [&](std::size_t next) {
    run = next;
    while (next < n && in[next] == '#' && !out.empty() && out.back() == '&') {
      next = reference(next);
    }
    return next;
  };
  StopScanner scanner(in, n);
  std::size_t i = 0;
  while ((i = scanner.next(i)) < n) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x20) {  // forbidden control character
      keep_until(i);
      i = after_drop(i + 1);
    } else if (c == 0xEF) {
      if (i + 2 < n && static_cast<unsigned char>(in[i + 1]) == 0xBF &&
          (static_cast<unsigned char>(in[i + 2]) & 0xFE) == 0xBE) {
        keep_until(i);  // U+FFFE or U+FFFF
        i = after_drop(i + 3);
      } else {
        ++i;
      }
    } else if (i + 1 < n && in[i + 1] == '#') {
      const void* semi = std::memchr(in + i + 2, ';', n - i - 2);
      if (semi == nullptr) {  // unterminated: the rest of the text goes
        keep_until(i);
        run = n;
        break;
      }
      const auto end = static_cast<std::size_t>(static_cast<const char*>(semi) - in);
      if (!numeric_reference_allowed(text.substr(i + 2, end - i - 2))) {
        keep_until(i);
        i = after_drop(end + 1);
        continue;
      }
      if (in[i + 2] == 'X') {
        keep_until(i + 2);
        out.push_back('x');
        run = i + 3;
      }
      i = end + 1;
    } else {  // "&" of a named reference or a lone "&": kept, the next character is read anew
      ++i;
    }
  }
  keep_until(n);
  return out;
}

namespace {

// ---- HTTP exchange -------------------------------------------------------------------------

std::string status_failure(CURL* h, const std::string& first_url, long status) {
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  std::string url = effective != nullptr ? effective : first_url;
  std::string text = url + ": status code " + std::to_string(status);
  if (url != first_url) text += " (redirected from " + first_url + ")";
  return text;
}

// Called by libcurl on the connection it has made, before anything is sent (and again before
// each redirect's request): the listener behind the connection's address and port must be the
// user's own. A name looked up apart is not enough: libcurl resolves "localhost" to 127.0.0.1 and
// ::1 itself, whatever /etc/hosts says, and falls over to ::1 when IPv4 is refused or slow; and a
// port that TallyPrime let go after the probe may be another user's by the time of the connect.
struct ConnectionCheck {
  bool foreign = false;  // a connection was refused as not the user's own
  bool sent = false;     // a request was begun on one that is
};

int connection_is_ours(void* clientp, char* primary_ip, char* /*local_ip*/, int primary_port,
                       int /*local_port*/) {
  ConnectionCheck& check = *static_cast<ConnectionCheck*>(clientp);
  std::optional<net::SocketEndpoint> target;
  if (primary_ip != nullptr && primary_port > 0 && primary_port <= UINT16_MAX) {
    target = net::endpoint_of(primary_ip, static_cast<uint16_t>(primary_port));
  }
  // No listener left there (it let the port go after the connection was taken) says nothing of
  // whose the connection is: refused as well.
  const std::vector<uint32_t> owners =
      target ? net::local_listener_owners(*target) : std::vector<uint32_t>{};
  const uid_t self = geteuid();
  if (owners.empty() ||
      std::any_of(owners.begin(), owners.end(), [&](uint32_t uid) { return uid != self; })) {
    check.foreign = true;
    return CURL_PREREQFUNC_ABORT;
  }
  check.sent = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

TallyCall call_tally(std::string_view xml, uint16_t port, uint64_t timeout_secs) {
  const std::string port_text = std::to_string(port);
  const std::string unreachable =
      "Tally is not reachable on port " + port_text + ". Is Tally Prime running?";
  const TallyPort state = tally_port_state(port);
  if (state != TallyPort::kOpen) {
    return {unexpected(unreachable), false, state == TallyPort::kForeign};
  }
  // libcurl reads a time-out of 0 as "none"; here it means no time at all.
  if (timeout_secs == 0) {
    return {unexpected(std::string(
        "HTTP call to Tally failed: Operation timed out after 0 milliseconds with 0 bytes "
        "received"))};
  }
  const uint64_t timeout_ms =
      timeout_secs > kMaxTimeoutMs / 1000 ? kMaxTimeoutMs : timeout_secs * 1000;
  const std::string url = "http://localhost:" + port_text + "/";

  curl::Transfer transfer;
  transfer.body.limit = kMaxReplyBytes;
  curl::Easy easy = curl::start(url, kConnectTimeout, transfer);
  CURL* h = easy.get();
  if (h == nullptr) return {unexpected(std::string("HTTP call to Tally failed: out of memory"))};
  curl::Slist headers;
  curl::append(headers, "Content-Type: text/xml");
  curl::append(headers, "Expect:");  // libcurl would otherwise wait for "100 Continue"

  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A status of 400 or more ends the exchange at its head: the error body is not read.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // A null pointer would make libcurl read the body from standard input.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, xml.empty() ? "" : xml.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(xml.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  ConnectionCheck check;
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, connection_is_ours);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &check);

  const CURLcode rc = curl_easy_perform(h);
  auto outcome = [&](Result<std::string> reply, bool answering = true) {
    return TallyCall{std::move(reply), answering, check.foreign, check.sent};
  };
  if (check.foreign) return outcome(unexpected(unreachable), false);
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return outcome(unexpected("HTTP call to Tally failed: " + status_failure(h, url, status)));
  }
  if (transfer.body.over_limit) {
    return outcome(
        unexpected(std::string("read Tally response: response too big for into_string")));
  }
  if (rc != CURLE_OK) {
    std::string why = error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc);
    if (transfer.head.done) return outcome(unexpected("read Tally response: " + why), false);
    return outcome(unexpected("HTTP call to Tally failed: " + why), false);
  }
  return outcome(sanitize_tally_xml(text::utf8_lossy(std::move(transfer.body.bytes))));
}

Result<std::string> post_to_tally(std::string_view xml, uint16_t port, uint64_t timeout_secs) {
  TallyCall call = call_tally(xml, port, timeout_secs);
  if (call.foreign) {
    return unexpected("TallyPrime on port " + std::to_string(port) + " belongs to another user");
  }
  return std::move(call.reply);
}

}  // namespace murva::worker
