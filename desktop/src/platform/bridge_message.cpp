#include "platform/bridge_message.hpp"

#include <sodium.h>

namespace murva::platform {

std::string new_bridge_secret() {
  unsigned char bytes[kBridgeSecretLength / 2];
  randombytes_buf(bytes, sizeof bytes);
  char hex[kBridgeSecretLength + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, kBridgeSecretLength);
}

std::optional<Result<PageCall>> read_bridge_message(std::string_view text,
                                                    std::string_view secret) {
  if (secret.size() != kBridgeSecretLength || text.size() < kBridgeSecretLength ||
      sodium_memcmp(text.data(), secret.data(), kBridgeSecretLength) != 0) {
    return std::nullopt;
  }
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
  nlohmann::json args = call[1].is_object() ? std::move(call[1]) : nlohmann::json::object();
  return Result<PageCall>(PageCall{call[0].get<std::string>(), std::move(args)});
}

std::string bridge_answer(bool ok, std::string payload) {
  if (ok) return "1" + std::move(payload);
  return "0" +
         nlohmann::json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string held_answer_reply(std::string_view token) {
  return "@" + std::string(token);
}

std::optional<std::string_view> held_answer_token(std::string_view path) {
  if (!path.starts_with(kHeldAnswerPath)) return std::nullopt;
  std::string_view token = path.substr(kHeldAnswerPath.size());
  if (token.size() != kBridgeSecretLength) return std::nullopt;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return token;
}

}  // namespace murva::platform
