/*
 * Builds the trusted comment a release's signature must carry, and reads the JSON release feed.
 * The feed is parsed without exceptions. Its version is parsed and compared with the running one
 * before platforms is looked at, so a feed with nothing newer needs no package entry. A missing or
 * wrongly typed field is an error, naming the target where one applies.
 */
#include "update/release_feed.hpp"

#include <nlohmann/json.hpp>

namespace murva::update {

std::string release_comment(std::string_view version, std::string_view target) {
  return "murva " + std::string(version) + " " + std::string(target);
}

Result<std::optional<Update>> read_release_feed(std::string_view json, const SemVer& current,
                                                std::string_view target) {
  // Passing false for exceptions makes bad JSON a discarded value instead of a throw.
  const nlohmann::json feed = nlohmann::json::parse(json, nullptr, false);
  if (feed.is_discarded() || !feed.is_object()) {
    return unexpected(std::string("release feed: not a JSON object"));
  }
  const auto version_field = feed.find("version");
  if (version_field == feed.end() || !version_field->is_string()) {
    return unexpected(std::string("release feed: no version"));
  }
  const std::string version_text = version_field->get<std::string>();
  auto version = parse_semver(version_text);
  if (!version) return unexpected("release feed: " + version.error());
  // Equal or older is no update rather than an error: running 0.1.25 with a feed saying 0.1.25
  // gives an empty optional.
  if (compare_semver(*version, current) <= 0) return std::optional<Update>();

  const auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object()) {
    return unexpected(std::string("release feed: no platforms"));
  }
  const auto entry = platforms->find(std::string(target));
  if (entry == platforms->end() || !entry->is_object()) {
    return unexpected("release feed: no package for " + std::string(target));
  }
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string()) {
    return unexpected("release feed: incomplete package for " + std::string(target));
  }
  // The version stays the feed's exact text, build metadata included, since release_comment is
  // compared against it later.
  return std::optional<Update>(
      Update{version_text, url->get<std::string>(), signature->get<std::string>()});
}

}  // namespace murva::update
