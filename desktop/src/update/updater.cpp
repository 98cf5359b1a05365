#include "update/updater.hpp"

#include <string>

#include "platform/package_owner.hpp"

namespace murva::update {

Result<Updater> Updater::from_app(const platform::AppHandle& app) {
  if (!app.has_plugin("updater")) {
    return unexpected(std::string("the updater component is not registered"));
  }
  const platform::UpdaterConfig& config = app.config().updater;
  if (config.endpoints.empty()) {
    return unexpected(std::string("no release feed address is configured"));
  }
  auto key = parse_minisign_public_key(config.pubkey);
  if (!key) return unexpected(key.error());
  auto current = parse_semver(app.config().version);
  if (!current) return unexpected(current.error());

  ProgramFile named;
  if (auto state = app.state<ProgramFile>()) {
    named = *state;
  } else {
    std::error_code error;
    named.path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return unexpected(error.message());
  }
  const std::filesystem::path program = named.path;
  // A program a package installed is the package manager's to update, whoever runs it (root may
  // write the file, but the package's records would no longer describe it). Nothing is fetched.
  auto owner = platform::package_owning(program, named.package_records);
  if (!owner) return unexpected(owner.error());
  if (*owner) {
    return unexpected("the package " + **owner +
                      " installed the program: its package manager "
                      "updates it");
  }
  // Where the user cannot replace the program, nothing is fetched that could not be installed.
  if (auto replaceable = program_replaceable(program); !replaceable) {
    return unexpected(replaceable.error());
  }
  Installer install = [program, start = named.start](std::string_view package) -> Result<void> {
    if (auto replaced = replace_program_file(program, package); !replaced) return replaced;
    return start(program);
  };
  const auto limits = app.state<UpdateLimits>();
  return Updater(config.endpoints, *key, std::move(*current), std::move(install),
                 limits ? *limits : UpdateLimits{});
}

Result<std::optional<Update>> Updater::check() const {
  std::string failure;
  for (const std::string& endpoint : endpoints_) {
    auto answer = http_get(endpoint, limits_.feed_bytes, limits_.stall);
    if (!answer) {
      failure = answer.error();
      continue;
    }
    if (answer->status == 204) return std::optional<Update>();
    if (answer->status < 200 || answer->status > 299) {
      failure = "release feed answered " + std::to_string(answer->status);
      continue;
    }
    auto update = read_release_feed(answer->body, current_, kUpdaterTarget);
    if (update) return update;
    failure = update.error();
  }
  return unexpected(std::move(failure));
}

Result<void> Updater::download_and_install(const Update& update) const {
  auto answer = http_get(update.url, limits_.package_bytes, limits_.stall);
  if (!answer) return unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return unexpected("package download answered " + std::to_string(answer->status));
  }
  auto comment = verify_minisign(key_, update.signature, answer->body);
  if (!comment) return unexpected(comment.error());
  // A package signed for another version or target (an old release replayed under a newer
  // feed version, say) is not this update.
  if (*comment != release_comment(update.version, kUpdaterTarget)) {
    return unexpected("signature: names \"" + *comment + "\", not \"" +
                      release_comment(update.version, kUpdaterTarget) + "\"");
  }
  auto version = parse_semver(update.version);
  if (!version || compare_semver(*version, current_) <= 0) {
    return unexpected("not newer than the running version: " + update.version);
  }
  return install_(answer->body);
}

}  // namespace murva::update
