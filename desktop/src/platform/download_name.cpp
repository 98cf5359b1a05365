#include "platform/download_name.hpp"

namespace murva::platform {

namespace {

// The longest prefix of `text` of at most `max_bytes` bytes that ends between characters.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

std::string download_file_name(std::string_view suggested, unsigned attempt,
                               std::size_t max_bytes) {
  std::string_view name = suggested;
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") name = "download";

  // A leading dot starts a hidden name, not an extension.
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > max_bytes / 2) {
    dot = name.size();
  }
  std::string_view stem = name.substr(0, dot);
  std::string_view extension = name.substr(dot);
  std::string number = attempt > 0 ? " (" + std::to_string(attempt) + ")" : "";

  std::size_t fixed = extension.size() + number.size();
  std::size_t room = fixed < max_bytes ? max_bytes - fixed : 0;
  return std::string(utf8_prefix(stem, room)) + number + std::string(extension);
}

}  // namespace murva::platform
