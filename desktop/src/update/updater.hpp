// The updater component: release-feed check, package download, minisign verification and
// installation of the verified package.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/app.hpp"

namespace murva::platform {

// The feed's key for the packages this build can install.
inline constexpr std::string_view kUpdaterTarget = "linux-x86_64";

// A semantic version; build metadata plays no part in the order.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers, empty for a release
};
Result<SemVer> parse_semver(std::string_view text);
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};
// `file_base64` is the Base64 of a whole minisign public key file (comment line and key line).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64);

// Checks `message` against the Base64 of a whole minisign signature file. Only prehashed
// signatures (BLAKE2b-512) by the same key id are accepted, and the trusted comment's global
// signature must verify too.
Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64,
                             std::string_view message);

// One release of the feed for this build's target.
struct Update {
  std::string version;
  std::string url;        // the package
  std::string signature;  // Base64 of the package's minisign signature file
};

// Reads a release manifest ({"version","notes","pub_date","platforms":{target:{"url",
// "signature"}}}); absent when its version is not newer than `current`.
Result<std::optional<Update>> read_release_feed(std::string_view json, const SemVer& current,
                                                std::string_view target);

// https anywhere; plain http only to a literal loopback address.
bool update_url_allowed(std::string_view url);

// Replaces `program` with `package`: a new private file beside it (exclusive create), written
// and flushed, given the program's permissions, then renamed over it in one step.
Result<void> replace_program_file(const std::filesystem::path& program, std::string_view package);

// Managed state naming the program file an update replaces; without it, the running executable.
struct ProgramFile {
  std::filesystem::path path;
};

// How much an update may read, and how long its downloads may stall. Managed state; without it,
// these defaults.
struct UpdateLimits {
  std::size_t feed_bytes = 1024 * 1024;           // a feed is well under a kilobyte
  std::size_t package_bytes = 256 * 1024 * 1024;  // the program is about 25 MiB
  // Less than a byte a second for this long ends a download (a server that sent its head and
  // fell silent would otherwise hold it until it closes the connection).
  std::chrono::seconds stall{60};
};

// Hands a verified package to the system. On Linux the package is the new program file.
using Installer = std::function<Result<void>(std::string_view package)>;

class Updater {
 public:
  // Fails without the "updater" component, a feed address, a readable key or version.
  static Result<Updater> from_app(const AppHandle& app);

  // The newest release when it is newer than the running version, absent otherwise (also on
  // "204 No Content"). Feed addresses are tried in order until one answers.
  Result<std::optional<Update>> check() const;

  // Downloads the package, verifies it over the exact bytes received and installs it. Nothing
  // is written unless the whole package arrived within the limits and its signature verifies.
  Result<void> download_and_install(const Update& update) const;

 private:
  Updater(std::vector<std::string> endpoints, MinisignPublicKey key, SemVer current,
          Installer install, UpdateLimits limits)
      : endpoints_(std::move(endpoints)),
        key_(key),
        current_(std::move(current)),
        install_(std::move(install)),
        limits_(limits) {}

  std::vector<std::string> endpoints_;
  MinisignPublicKey key_;
  SemVer current_;
  Installer install_;
  UpdateLimits limits_;
};

}  // namespace murva::platform
