// The release feed: the manifest that names the newest release and its package per target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "update/version.hpp"

namespace murva::update {

// The feed's key for the packages this build can install.
inline constexpr std::string_view kUpdaterTarget = "linux-x86_64";

// The trusted comment a release's signature carries, "murva <version> <target>": the feed's
// version is not signed, so the signature names what the package is. Made with
// `minisign -S -t "murva 0.1.25 linux-x86_64" -m murva` (see desktop/config/README.md).
std::string release_comment(std::string_view version, std::string_view target);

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

}  // namespace murva::update
