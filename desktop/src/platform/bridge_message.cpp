/*
 * Handles the text that crosses between the page and the window process. read_bridge_message
 * checks the load's secret before parsing the call, and bridge_answer frames each reply. Long
 * answers wait in HeldAnswers and go out in pieces, sent in place: send_answer_piece writes a mark
 * byte before each piece and briefly puts a NUL after it.
 */
#include "platform/bridge_message.hpp"

#include <sodium.h>

#include <algorithm>

namespace murva::platform {

std::string new_bridge_secret() {
  unsigned char bytes[kBridgeSecretLength / 2];
  randombytes_buf(bytes, sizeof bytes);
  char hex[kBridgeSecretLength + 1];
  // The hex text gets one extra byte because sodium_bin2hex writes a terminating NUL.
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, kBridgeSecretLength);
}

std::optional<Result<PageCall>> read_bridge_message(std::string_view text,
                                                    std::string_view secret) {
  // The secret is compared in constant time over its fixed length; a short or wrong text gets no
  // answer at all.
  if (secret.size() != kBridgeSecretLength || text.size() < kBridgeSecretLength ||
      sodium_memcmp(text.data(), secret.data(), kBridgeSecretLength) != 0) {
    return std::nullopt;
  }
  // The size is checked only after the secret, so only the page's own calls are told they are too
  // large.
  if (text.size() > kMaxBridgeMessageBytes) {
    return Result<PageCall>(unexpected("invalid argument text: more than " +
                                       std::to_string(kMaxBridgeMessageBytes >> 20) + " MiB"));
  }
  nlohmann::json call;
  try {
    call = nlohmann::json::parse(text.substr(kBridgeSecretLength));
  } catch (const nlohmann::json::parse_error& e) {
    // The page's JSON writer escapes a lone UTF-16 surrogate, which UTF-8 cannot carry.
    bool surrogate = std::string_view(e.what()).find("surrogate") != std::string_view::npos;
    return Result<PageCall>(unexpected(std::string(
        surrogate ? "invalid argument text: lone surrogate" : "invalid argument text: not JSON")));
  }
  if (!call.is_array() || call.size() != 2 || !call[0].is_string()) {
    return Result<PageCall>(unexpected(std::string("invalid argument text: not a command call")));
  }
  // A missing or non-object argument becomes {}, keeping PageCall::args an object.
  nlohmann::json args = call[1].is_object() ? std::move(call[1]) : nlohmann::json::object();
  return Result<PageCall>(PageCall{call[0].get<std::string>(), std::move(args)});
}

std::string bridge_answer(bool ok, std::string payload) {
  if (ok) {
    // In front of the payload where it lies: a long answer is not copied for one byte.
    payload.insert(payload.begin(), '1');
    return payload;
  }
  // The rejection is dumped as a JSON string, so quotes and control characters in it are escaped.
  return "0" +
         nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string held_answer_reply(std::string_view token, std::size_t length) {
  return "@" + std::string(token) + " " + std::to_string(length);
}

std::size_t answer_piece_end(std::string_view text, std::size_t at, std::size_t limit) {
  if (text.size() - at <= limit) return text.size();
  auto inside = [&](std::size_t i) {
    // A byte of the form 10xxxxxx continues a UTF-8 sequence, so a piece must not end just before
    // one.
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  // Back to the start of the character the limit falls in; a first character longer than the
  // limit goes whole.
  std::size_t end = at + limit;
  while (end > at && inside(end)) --end;
  if (end == at) {
    // With limit 1 at a 3-byte character, end falls back to at; it then moves forward past all
    // three bytes.
    end = at + 1;
    while (inside(end)) ++end;
  }
  return end;
}

HeldAnswer hold_answer(std::string answer) {
  // In place where the answer has the room (a move of its bytes, no new memory).
  answer.insert(answer.begin(), '+');
  return HeldAnswer{std::move(answer)};
}

bool send_answer_piece(HeldAnswer& held, std::size_t limit,
                       const std::function<void(const char*)>& send) {
  std::string& text = held.text;
  const std::size_t end = answer_piece_end(text, held.at, limit);
  const bool last = end == text.size();
  // The mark overwrites the room byte for the first piece, and for each later piece the
  // already-sent last byte of the piece before.
  text[held.at - 1] = last ? '=' : '+';
  const char after = text[end];
  // On the last piece, text[end] is the string's own terminating NUL, so it is left alone.
  if (!last) text[end] = '\0';
  send(text.data() + held.at - 1);
  if (!last) text[end] = after;
  held.at = end;
  return last;
}

bool HeldAnswers::hold(std::string token, std::string answer) {
  held_.push_back({std::move(token), hold_answer(std::move(answer))});
  bytes_ += held_.back().answer.text.size();
  bool dropped = false;
  // The size check keeps the newest answer even when it alone exceeds the limit. Dropped tokens
  // are remembered so that their reader can be told.
  while (bytes_ > limit_ && held_.size() > 1) {
    bytes_ -= held_.front().answer.text.size();
    dropped_.push_back(std::move(held_.front().token));
    held_.erase(held_.begin());
    dropped = true;
  }
  return dropped;
}

HeldAnswers::Read HeldAnswers::read_piece(std::string_view token, std::size_t limit,
                                          const std::function<void(const char*)>& send) {
  auto found =
      std::find_if(held_.begin(), held_.end(), [&](const Entry& e) { return e.token == token; });
  if (found == held_.end()) {
    auto was = std::find(dropped_.begin(), dropped_.end(), token);
    if (was == dropped_.end()) return Read::kUnknown;
    dropped_.erase(was);
    // A dropped token reports kDropped once; after that it reads as unknown.
    return Read::kDropped;
  }
  if (!send_answer_piece(found->answer, limit, send)) return Read::kPiece;
  bytes_ -= found->answer.text.size();
  held_.erase(found);
  return Read::kLast;
}

bool HeldAnswers::forget(std::string_view token) {
  // Also clears a dropped token that would otherwise stay listed.
  std::erase(dropped_, token);
  auto found =
      std::find_if(held_.begin(), held_.end(), [&](const Entry& e) { return e.token == token; });
  if (found == held_.end()) return false;
  bytes_ -= found->answer.text.size();
  held_.erase(found);
  return true;
}

void HeldAnswers::clear() {
  held_.clear();
  dropped_.clear();
  bytes_ = 0;
}

}  // namespace murva::platform
