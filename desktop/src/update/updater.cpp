#include "update/updater.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/curl.hpp"

namespace murva::platform {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;  // 64

bool sodium_ready() {
  return sodium_init() >= 0;
}

std::string os_error_text(int code) {
  return std::system_category().message(code);
}

Result<std::string> base64_decode(std::string_view text) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return unexpected(std::string("not Base64"));
  }
  bytes.resize(size);
  return bytes;
}

// The lines of a key or signature file; the newline ending the last line adds none.
std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

bool digits_only(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool identifier_chars(std::string_view s) {
  return !s.empty() &&
         s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
             std::string_view::npos;
}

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
  if (!digits_only(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

struct UrlCheck {
  bool allowed = false;
  bool loopback = false;
};

bool loopback_host(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

UrlCheck check_url(std::string_view url) {
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return {};
  }
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK) return {};
    std::string text = value;
    curl_free(value);
    return text;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  const std::string host = part(CURLUPART_HOST);
  if (host.empty()) return {};
  const bool loopback = loopback_host(host);
  return {scheme == "https" || (scheme == "http" && loopback), loopback};
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

Result<HttpAnswer> http_get(const std::string& url, std::size_t limit, std::chrono::seconds stall) {
  const UrlCheck check = check_url(url);
  if (!check.allowed) return unexpected("refused address (https, or http to loopback): " + url);
  curl::Easy easy = curl::make_easy();
  if (!easy) return unexpected(std::string("no HTTP client"));
  CURL* h = easy.get();
  curl::BoundedBody body{.limit = limit};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl::restrict_to_http(h);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (check.loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall.count()));
  // An announced length over the limit ends the transfer before the body.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl::write_bounded);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h);
  if (body.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
    return unexpected(url + ": larger than " + std::to_string(limit) + " bytes");
  }
  if (rc != CURLE_OK) return unexpected(std::string(curl_easy_strerror(rc)));
  HttpAnswer answer;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(body.bytes);
  return answer;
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
      return x_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (auto c = x.compare(y) <=> 0; c != 0) return c;
  }
  return a.prerelease.size() <=> b.prerelease.size();
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_base64) {
  if (!sodium_ready()) return unexpected(std::string("no signature library"));
  auto file = base64_decode(file_base64);
  if (!file) return unexpected("public key: " + file.error());
  const std::vector<std::string_view> lines = file_lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return unexpected(std::string("public key: not a minisign public key file"));
  }
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) {
    return unexpected(std::string("public key: not an Ed25519 minisign key"));
  }
  MinisignPublicKey key;
  std::copy_n(bytes_of(*raw) + 2, key.key_id.size(), key.key_id.begin());
  std::copy_n(bytes_of(*raw) + 10, key.key.size(), key.key.begin());
  return key;
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view signature_base64,
                             std::string_view message) {
  if (!sodium_ready()) return unexpected(std::string("no signature library"));
  auto file = base64_decode(signature_base64);
  if (!file) return unexpected("signature: " + file.error());
  const std::vector<std::string_view> lines = file_lines(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return unexpected(std::string("signature: not a minisign signature file"));
  }
  auto signature = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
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

  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, bytes_of(message), message.size(), nullptr, 0);
  if (crypto_sign_verify_detached(sig, digest, sizeof digest, key.key.data()) != 0) {
    return unexpected(std::string("signature: does not verify"));
  }
  std::string signed_comment(reinterpret_cast<const char*>(sig), kSignatureBytes);
  signed_comment.append(lines[2].substr(kTrustedPrefix.size()));
  if (crypto_sign_verify_detached(bytes_of(*global), bytes_of(signed_comment),
                                  signed_comment.size(), key.key.data()) != 0) {
    return unexpected(std::string("signature: trusted comment does not verify"));
  }
  return {};
}

Result<std::optional<Update>> read_release_feed(std::string_view json, const SemVer& current,
                                                std::string_view target) {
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
  return std::optional<Update>(
      Update{version_text, url->get<std::string>(), signature->get<std::string>()});
}

bool update_url_allowed(std::string_view url) {
  return check_url(url).allowed;
}

Result<void> replace_program_file(const std::filesystem::path& program, std::string_view package) {
  if (!sodium_ready()) return unexpected(std::string("no random generator"));
  struct stat program_stat {};
  if (::stat(program.c_str(), &program_stat) != 0) return unexpected(os_error_text(errno));
  if (!S_ISREG(program_stat.st_mode)) return unexpected(std::string("the program is not a file"));

  unsigned char random[8];
  randombytes_buf(random, sizeof random);
  char hex[2 * sizeof random + 1];
  sodium_bin2hex(hex, sizeof hex, random, sizeof random);
  const std::filesystem::path staged =
      program.parent_path() / ("." + program.filename().string() + ".update-" + hex);

  // Private until complete: nobody runs or reads a half-written program.
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return unexpected(os_error_text(errno));
  auto fail = [&](int error) -> Result<void> {
    ::close(fd);
    ::unlink(staged.c_str());
    return unexpected(os_error_text(error));
  };
  for (std::size_t written = 0; written < package.size();) {
    const ssize_t n = ::write(fd, package.data() + written, package.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    written += static_cast<std::size_t>(n);
  }
  const mode_t mode = (program_stat.st_mode & 0777) | S_IXUSR;
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(staged.c_str());
    return unexpected(os_error_text(error));
  }
  if (::rename(staged.c_str(), program.c_str()) != 0) {
    const int error = errno;
    ::unlink(staged.c_str());
    return unexpected(os_error_text(error));
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

Result<Updater> Updater::from_app(const AppHandle& app) {
  if (!app.has_plugin("updater")) {
    return unexpected(std::string("the updater component is not registered"));
  }
  const UpdaterConfig& config = app.config().updater;
  if (config.endpoints.empty()) {
    return unexpected(std::string("no release feed address is configured"));
  }
  auto key = parse_minisign_public_key(config.pubkey);
  if (!key) return unexpected(key.error());
  auto current = parse_semver(app.config().version);
  if (!current) return unexpected(current.error());

  std::filesystem::path program;
  if (auto named = app.state<ProgramFile>()) {
    program = named->path;
  } else {
    std::error_code error;
    program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return unexpected(error.message());
  }
  Installer install = [program](std::string_view package) {
    return replace_program_file(program, package);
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
  if (auto verified = verify_minisign(key_, update.signature, answer->body); !verified) {
    return unexpected(verified.error());
  }
  return install_(answer->body);
}

}  // namespace murva::platform
