// The updater component: the release-feed check, the package's download and verification, and
// its installation. Each step has its file beside this one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/app.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"
#include "update/release_feed.hpp"
#include "update/version.hpp"

namespace murva::update {

class Updater {
 public:
  // Fails without the "updater" component, a feed address, a readable key or version.
  static Result<Updater> from_app(const platform::AppHandle& app);

  // The newest release when it is newer than the running version, absent otherwise (also on
  // "204 No Content"). Feed addresses are tried in order until one answers.
  Result<std::optional<Update>> check() const;

  // Downloads the package, verifies it over the exact bytes received and installs it. Nothing
  // is written unless the whole package arrived within the limits, its signature verifies, its
  // trusted comment names exactly this update's version and this build's target, and that
  // version is above the running one.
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

}  // namespace murva::update
