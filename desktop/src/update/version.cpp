/*
 * Parses semantic version strings and orders them. parse_semver cuts build metadata after the
 * first '+', then pre-release identifiers after the first '-' of what remains, and requires
 * exactly three numeric core parts. Build metadata is validated but never stored, so
 * compare_semver cannot see it. Comparison goes by major, minor and patch, then by pre-release
 * rules.
 */
#include "update/version.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace murva::update {

namespace {

bool digits_only(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool identifier_chars(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

// There is always at least one part. "a..b" or a trailing dot yields an empty part, which the
// checks reject because they require non-empty text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

std::optional<std::uint64_t> version_number(std::string_view s) {
  // A leading zero is refused except for "0" itself.
  if (!digits_only(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops before value * 10 + digit could pass UINT64_MAX, so an overlong number gives nullopt
    // instead of wrapping.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  const auto bad = [&] { return unexpected("not a semantic version: " + std::string(text)); };
  std::string_view rest = text;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(plus + 1))) {
      if (!identifier_chars(id)) return bad();
    }
    rest = rest.substr(0, plus);
  }
  SemVer version;
  // The dash is searched only before any '+'. Later dashes stay inside identifiers, which may
  // contain '-'.
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split_dots(rest.substr(dash + 1))) {
      if (!identifier_chars(id) || (digits_only(id) && id.size() > 1 && id[0] == '0')) {
        return bad();
      }
      version.prerelease.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  const std::vector<std::string_view> core = split_dots(rest);
  if (core.size() != 3) return bad();
  const auto major = version_number(core[0]);
  const auto minor = version_number(core[1]);
  const auto patch = version_number(core[2]);
  if (!major || !minor || !patch) return bad();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // An empty list compares as true, which ranks above false, so 1.0.0 > 1.0.0-rc.1.
    return a.prerelease.empty() <=> b.prerelease.empty();
  }
  for (std::size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool x_numeric = digits_only(x);
    const bool y_numeric = digits_only(y);
    if (x_numeric && y_numeric) {
      // No leading zeros, so the longer number is the larger one.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
    } else if (x_numeric != y_numeric) {
      // A numeric identifier ranks below an alphanumeric one. Numbers of equal length fall through
      // to the string compare, which orders their digits correctly.
      return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto c = x.compare(y) <=> 0; c != 0) return c;
  }
  // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha <
  // 1.0.0-alpha.1.
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace murva::update
