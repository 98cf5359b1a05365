// minisign verification: only a prehashed signature by the configured key, over the package and
// its trusted comment, verifies.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "minisign_keys.hpp"
#include "update/minisign.hpp"

namespace {

using update_test::base64;
using update_test::TestKey;

// The configured key is parsed from the Base64 of the whole public key file. A default signature
// by that key verifies and yields its trusted comment, which is how a caller learns the signed
// version and target.
TEST(UpdateSignature, OnlyAPrehashedSignatureByTheConfiguredKeyVerifies) {
  const TestKey key;
  const TestKey other;
  const std::string package = "new program \x7f\x45\x4c\x46 bytes";
  auto configured = murva::update::parse_minisign_public_key(key.public_file_base64());
  ASSERT_TRUE(configured) << configured.error();

  auto verified = murva::update::verify_minisign(*configured, key.sign(package), package);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, "murva 0.1.25 linux-x86_64");

  std::string flipped = package;
  // One bit of one byte is flipped, so the package differs from the one signed by the smallest
  // possible change.
  flipped[3] ^= 0x01;
  // The forged pair keeps the other key's bytes and copies our key id, so only a check of the key
  // itself, not of the id, can refuse it.
  TestKey forged = other;
  forged.key_id = key.key_id;
  const std::pair<const char*, std::string> refused[] = {
      {"flipped package byte", key.sign(flipped)},
      {"another key", other.sign(package)},
      {"another key claiming our key id", forged.sign(package)},
      {"legacy, not prehashed", key.sign(package, {.prehashed = false})},
      {"trusted comment changed after signing",
       key.sign(package, {.trusted_comment = "murva 0.1.30 linux-x86_64",
                          .globally_signed_comment = "murva 0.1.20 linux-x86_64"})},
      {"not Base64", "*** not base64 ***"},
      {"truncated file", base64("untrusted comment: x\nRUQ=\n")},
  };
  // Every refusal uses the same configured key and the same package; only the signature text
  // differs.
  for (const auto& [name, signature] : refused) {
    EXPECT_FALSE(murva::update::verify_minisign(*configured, signature, package)) << name;
  }
}

}  // namespace
