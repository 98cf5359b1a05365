// minisign signatures (Ed25519): the release key and the check of a package's signature.
#pragma once

#include <array>
#include <string_view>

#include "common/result.hpp"

namespace murva::update {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};
// `file_base64` is the Base64 of a whole minisign public key file (comment line and key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64);

// Checks `message` against the Base64 of a whole minisign signature file. Only prehashed
// signatures (BLAKE2b-512) by the same key id are accepted, and the trusted comment's global
// signature must verify too. Gives the trusted comment, which only the key's holder can have
// written for this signature.
Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64,
                                    std::string_view message);

}  // namespace murva::update
