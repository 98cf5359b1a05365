// The updater's minisign readers. The first input byte picks what the rest is: "K" a public key
// file, "S" a signature file (both Base64-encoded here, as the build setting and the feed carry
// them), anything else the Base64 text of a signature file as the feed gives it. Properties: a
// key is read back exactly when it can verify the genuine signature; a signature accepted for
// the package is refused for other bytes and under another key, and (from a file) carries the
// genuine trusted comment.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "fuzz_check.hpp"
#include "update/updater.hpp"

namespace {

using murva::update::MinisignPublicKey;
using murva::update::parse_minisign_public_key;
using murva::update::verify_minisign;

// Made for these seeds with minisign 0.11 (prehashed); the secret key was thrown away.
constexpr std::string_view kPublicKeyFile =
    "untrusted comment: minisign public key E31B306D8A177A78\n"
    "RWR4eheKbTAb4yo0yOWC+TnhXdAnDT+aAEDtX3jlkwu4ZC45erj8reW3\n";
constexpr std::string_view kPackage = "murva package 0.1.24\n";
constexpr std::string_view kTrustedComment = "trusted comment: timestamp:1700000000 file:murva";
constexpr std::string_view kSignatureFile =
    "untrusted comment: signature from minisign secret key\n"
    "RUR4eheKbTAb46PF/HnKxM5qjUv7q/8aJRVaYRKsza46f05N10K1BeEFCIiEktCp9SE63XVtzPnX01C/UZO6xF05htZl"
    "alh/0gA=\n"
    "trusted comment: timestamp:1700000000 file:murva\n"
    "re8t3KT0znsIj+AZ+KUV5MCwQzfFNrfmLU2DUHUfLktdIT4v85MdNnoEde7Yzq9rRAuVE0s6Ow1qrmn6zm7BBQ==\n";

const MinisignPublicKey& trusted_key() {
  static const MinisignPublicKey key = [] {
    auto parsed = parse_minisign_public_key(murva::encode_base64(kPublicKeyFile));
    FUZZ_CHECK(parsed);
    FUZZ_CHECK(verify_minisign(*parsed, murva::encode_base64(kSignatureFile), kPackage));
    return *parsed;
  }();
  return key;
}

bool same_key(const MinisignPublicKey& a, const MinisignPublicKey& b) {
  return a.key_id == b.key_id && a.key == b.key;
}

void check_key_file(std::string_view file) {
  auto key = parse_minisign_public_key(murva::encode_base64(file));
  if (!key) return;
  const bool verifies =
      verify_minisign(*key, murva::encode_base64(kSignatureFile), kPackage).has_value();
  FUZZ_CHECK(verifies == same_key(*key, trusted_key()));
}

// Returns whether the signature was accepted for the package.
bool check_signature(std::string_view signature_base64) {
  if (!verify_minisign(trusted_key(), signature_base64, kPackage)) return false;
  FUZZ_CHECK(!verify_minisign(trusted_key(), signature_base64, "murva package 0.1.25\n"));
  MinisignPublicKey other = trusted_key();
  other.key[0] ^= 1;
  FUZZ_CHECK(!verify_minisign(other, signature_base64, kPackage));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 'K') {
    check_key_file(rest);
  } else if (data[0] == 'S') {
    if (check_signature(murva::encode_base64(rest))) {
      FUZZ_CHECK(rest.find(kTrustedComment) != std::string_view::npos);
    }
  } else {
    check_signature(rest);
  }
  return 0;
}
