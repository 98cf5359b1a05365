/*
 * Parses minisign public key and signature files, each given as the Base64 of the whole file, and
 * verifies a message with libsodium. Both entry points decode the outer Base64, split the text
 * with file_lines, check the line count and comment prefixes, then decode the inner Base64 fields
 * at fixed byte offsets. Verification checks the algorithm tag and key id, then the Ed25519
 * signature over a BLAKE2b digest of the message, then the global signature that binds the trusted
 * comment, which it returns.
 */
#include "update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/base64.hpp"

namespace murva::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;  // 64

// A Base64 field of a key or signature file; its fault is not worth more than these words.
Result<std::string> base64_field(std::string_view text) {
  auto bytes = decode_base64(text);
  // The decoder's own detail is dropped; callers prefix which file the field came from.
  if (!bytes) return unexpected(std::string("not Base64"));
  return bytes;
}

// The lines of a key or signature file; the newline ending the last line adds none.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // With no newline left, end is npos and substr takes the rest. A final newline empties text,
    // so no trailing empty line is added: "a\r\nb\n" gives "a" and "b". A blank line in the middle
    // is kept and counts toward the line checks.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The pointer is only valid while the viewed string lives, as raw and signature do for the rest of
// their functions.
const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64) {
  if (sodium_init() < 0) return unexpected(std::string("no signature library"));
  auto file = base64_field(file_base64);
  if (!file) return unexpected("public key: " + file.error());
  const std::vector<std::string_view> lines = file_lines(*file);
  // Exactly two lines, so any extra line, even a blank one, rejects the file.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return unexpected(std::string("public key: not a minisign public key file"));
  }
  auto raw = base64_field(lines[1]);
  // 42 bytes are a 2-byte tag, an 8-byte key id at offset 2 and a 32-byte key at offset 10,
  // matching the copies below.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) {
    return unexpected(std::string("public key: not an Ed25519 minisign key"));
  }
  MinisignPublicKey key;
  std::copy_n(bytes_of(*raw) + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes_of(*raw) + 10, key.key.size(), key.key.begin());
  return key;
}

Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64,
                                    std::string_view message) {
  if (sodium_init() < 0) return unexpected(std::string("no signature library"));
  auto file = base64_field(signature_base64);
  if (!file) return unexpected("signature: " + file.error());
  const std::vector<std::string_view> lines = file_lines(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return unexpected(std::string("signature: not a minisign signature file"));
  }
  auto signature = base64_field(lines[1]);
  auto global = base64_field(lines[3]);
  // The signature line must be 2 + 8 + 64 = 74 bytes, so the key id and signature reads below stay
  // in range. The global signature is the bare 64 bytes.
  if (!signature || signature->size() != 2 + 8 + kSignatureBytes || !global ||
      global->size() != kSignatureBytes) {
    return unexpected(std::string("signature: malformed"));
  }
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "ED") {
    return unexpected(std::string(algorithm == "Ed" ? "signature: legacy (not prehashed)"
                                                    : "signature: unknown algorithm"));
  }
  if (!std::equal(key.key_id.begin(), key.key_id.end(), bytes_of(*signature) + 2)) {
    return unexpected(std::string("signature: made with another key"));
  }
  const unsigned char* sig = bytes_of(*signature) + 10;

  // The signature is over this unkeyed 64-byte digest of the message, not over the message itself.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, bytes_of(message), message.size(), nullptr, 0);
  if (crypto_sign_verify_detached(sig, digest, sizeof digest, key.key.data()) != 0) {
    return unexpected(std::string("signature: does not verify"));
  }
  // Any trailing '\r' was already stripped by file_lines, so it never enters the signed text.
  const std::string_view comment = lines[2].substr(kTrustedPrefix.size());
  // The global signature covers the 64 signature bytes followed by the comment. A trusted comment
  // copied from another signature therefore fails here.
  std::string signed_comment(reinterpret_cast<const char*>(sig), kSignatureBytes);
  signed_comment.append(comment);
  if (crypto_sign_verify_detached(bytes_of(*global), bytes_of(signed_comment),
                                  signed_comment.size(), key.key.data()) != 0) {
    return unexpected(std::string("signature: trusted comment does not verify"));
  }
  return std::string(comment);
}

}  // namespace murva::update
