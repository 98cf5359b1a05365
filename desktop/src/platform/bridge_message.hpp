// The text a page posts to the bridge: the secret of the page's load (a fixed number of
// characters, first), then the JSON array [command name, argument object]. The secret is
// compared before anything is parsed, so whoever lacks it costs the main thread nothing.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace murva::platform {

inline constexpr std::size_t kBridgeSecretLength = 64;  // hex digits of 32 random bytes

// The largest text a legitimate call sends: a 64 MiB file in Base64 (about 86 MiB) or a
// 64 MiB body whose JSON escaping doubles some of it, with room for the rest of the call.
inline constexpr std::size_t kMaxBridgeMessageBytes = std::size_t{160} << 20;

struct PageCall {
  std::string name;
  nlohmann::json args;  // always an object
};

// An answer longer than this does not travel in one reply: the reply names it ("@", a token
// and its length) and the page half reads it in pieces of at most this many bytes, a call each
// (kAnswerPieceCommand with the token; "+" and a piece, "=" and the last one), so that neither
// process stops for the length of one huge message.
inline constexpr std::size_t kAnswerPieceBytes = std::size_t{4} << 20;
inline constexpr std::string_view kAnswerPieceCommand = "plugin:bridge|piece";

// A long answer while its document reads it, behind one byte of room for the pieces' marks.
struct HeldAnswer {
  std::string text;
  std::size_t at = 1;  // where the next piece starts
};
HeldAnswer hold_answer(std::string answer);

// Hands `send` the next piece of a held answer as the page half reads it ("+" and at most
// `limit` bytes of whole characters, or "=" and the rest) and says whether it was the last.
// The piece goes out where it lies, a NUL-terminated text inside the held one (its mark over
// the byte before it: the room, then the last byte already sent; a NUL after it while `send`
// runs), which `send` copies before it returns: a copy of each piece into fresh memory costs
// ~10 ms per 4 MiB on these machines, all of it page faults.
bool send_answer_piece(HeldAnswer& held, std::size_t limit,
                       const std::function<void(const char*)>& send);

// The long answers of one load while its document reads them, bounded in bytes: a page that
// asks faster than it reads (or stops reading) would otherwise grow the window's process by
// every answer until they expire. Past the bound the oldest unread ones are dropped, and their
// reader is told so.
inline constexpr std::size_t kHeldAnswerBytes = std::size_t{256} << 20;
inline constexpr std::string_view kDroppedAnswerText =
    "answer dropped unread: more than 256 MiB of answers were waiting to be read";
static_assert(kHeldAnswerBytes == std::size_t{256} << 20, "the text names the bound");

class HeldAnswers {
 public:
  explicit HeldAnswers(std::size_t limit = kHeldAnswerBytes) : limit_(limit) {}

  // Holds `answer` under `token`; while the answers held are more than the bound, the oldest
  // others are dropped (the newest stays, however long). Says whether any was.
  bool hold(std::string token, std::string answer);

  enum class Read { kPiece, kLast, kDropped, kUnknown };
  // Hands `send` the next piece of the answer held under `token` (send_answer_piece); kLast
  // when that was its last one (it is let go). kDropped, once, for an answer dropped unread.
  Read read_piece(std::string_view token, std::size_t limit,
                  const std::function<void(const char*)>& send);

  // Lets the answer under `token` go, read or not (its time is up); says whether one was held.
  bool forget(std::string_view token);
  void clear();
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::string token;
    HeldAnswer answer;
  };
  std::vector<Entry> held_;  // oldest first; each over kAnswerPieceBytes, so few
  std::vector<std::string> dropped_;
  std::size_t bytes_ = 0;
  std::size_t limit_;
};

// A call longer than this (a file upload) is read off the window's main thread.
inline constexpr std::size_t kInlineCallBytes = std::size_t{256} << 10;

// The reply that stands for a held answer: "@", its token, a space and the answer's length in
// bytes (so that the page half can make room for what it decodes before the pieces come).
std::string held_answer_reply(std::string_view token, std::size_t length);

// Where the piece of `text` that starts at `at` ends: at most `limit` bytes on, never inside a
// UTF-8 sequence (a reply's text is whole characters).
std::size_t answer_piece_end(std::string_view text, std::size_t at, std::size_t limit);

// A fresh secret for one page load (libsodium must be initialised).
std::string new_bridge_secret();

// Absent when the text does not begin with `secret`: not the app's page, left unanswered.
// Otherwise the call, or the one text that rejects it (too large, unreadable, not a call).
std::optional<Result<PageCall>> read_bridge_message(std::string_view text, std::string_view secret);

// The text that answers a call: "1" and the result's JSON, or "0" and the rejection text as
// JSON (what the bridge script's settle reads).
std::string bridge_answer(bool ok, std::string payload);

}  // namespace murva::platform
