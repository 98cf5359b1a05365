// minisign keys made at test time, and signatures in the form a release feed carries.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>

namespace update_test {

inline std::string base64(std::string_view bytes) {
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), 0);
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();
  return text;
}

inline std::string sign_bytes(const unsigned char* secret, std::string_view message) {
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret);
  return std::string(reinterpret_cast<char*>(signature), sizeof signature);
}

// A minisign key pair made for the test.
struct TestKey {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  std::string key_id = std::string(8, '\0');

  TestKey() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key, secret_key);
    randombytes_buf(key_id.data(), key_id.size());
  }

  // What the configuration holds: the Base64 of the whole public key file.
  std::string public_file_base64() const {
    const std::string raw =
        "Ed" + key_id + std::string(reinterpret_cast<const char*>(public_key), 32);
    return base64("untrusted comment: minisign public key\n" + base64(raw) + "\n");
  }

  struct Options {
    bool prehashed = true;
    // What a release carries: "murva <version> <target>".
    std::string trusted_comment = "murva 0.1.25 linux-x86_64";
    std::optional<std::string> key_id;                   // claim another key id
    std::optional<std::string> globally_signed_comment;  // sign a comment other than the one shown
  };

  // The Base64 of a whole minisign signature file, as the feed carries it.
  std::string sign(std::string_view package, const Options& options) const {
    std::string signed_part;
    if (options.prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest,
                         reinterpret_cast<const unsigned char*>(package.data()), package.size(),
                         nullptr, 0);
      signed_part = std::string(reinterpret_cast<char*>(digest), sizeof digest);
    } else {
      signed_part = std::string(package);
    }
    const std::string signature = sign_bytes(secret_key, signed_part);
    const std::string global = sign_bytes(
        secret_key, signature + options.globally_signed_comment.value_or(options.trusted_comment));
    const std::string line =
        std::string(options.prehashed ? "ED" : "Ed") + options.key_id.value_or(key_id) + signature;
    return base64("untrusted comment: signature from minisign secret key\n" + base64(line) +
                  "\ntrusted comment: " + options.trusted_comment + "\n" + base64(global) + "\n");
  }
  std::string sign(std::string_view package) const { return sign(package, Options{}); }
};

}  // namespace update_test
