// The strict Base64 decoder of file parts and the body built around it. The input gives a field
// name, a file name and a media type (each ended by a lone backslash) and then the part's
// Base64 text. Properties: what the decoder accepts is exactly what the encoder writes for the
// bytes it gives back, and every byte string survives encoding and decoding; the body is built
// exactly when both the Base64 and the media type are good, each part's header lines stay
// whole whatever the names hold, and the file part carries the decoded bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "fuzz_check.hpp"
#include "lib/api_commands.hpp"
#include "lib/multipart.hpp"

namespace {

constexpr std::string_view kBoundary = "fuzz-boundary";

// A media type holds no control character but tab.
bool printable(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// One part at the front of `body`: the delimiter line, `lines` header lines that begin with the
// given names, a blank line, then `content` and CR LF. Returns the rest of the body.
std::string_view check_part(std::string_view body, const std::vector<std::string_view>& names,
                            std::string_view content) {
  const std::string delimiter = "--" + std::string(kBoundary) + "\r\n";
  FUZZ_CHECK(body.starts_with(delimiter));
  body.remove_prefix(delimiter.size());
  for (std::string_view name : names) {
    const std::size_t end = body.find("\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    const std::string_view line = body.substr(0, end);
    FUZZ_CHECK(line.starts_with(name) && line.find_first_of("\r\n") == std::string_view::npos);
    body.remove_prefix(end + 2);
  }
  FUZZ_CHECK(body.starts_with("\r\n"));
  body.remove_prefix(2);
  FUZZ_CHECK(body.substr(0, content.size()) == content);
  body.remove_prefix(content.size());
  FUZZ_CHECK(body.starts_with("\r\n"));
  body.remove_prefix(2);
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string name = input.ConsumeRandomLengthString(64);
  const std::string filename = input.ConsumeRandomLengthString(64);
  const std::string mime = input.ConsumeRandomLengthString(128);
  const std::string text = input.ConsumeRemainingBytesAsString();

  const auto decoded = murva::decode_base64(text);
  if (decoded) {
    FUZZ_CHECK(murva::encode_base64(*decoded) == text);
  } else {
    FUZZ_CHECK(!decoded.error().empty());
  }
  const auto round_trip = murva::decode_base64(murva::encode_base64(text));
  FUZZ_CHECK(round_trip && *round_trip == text);

  const auto media_type = murva::multipart::parse_media_type(mime);
  if (media_type) FUZZ_CHECK(media_type->size() <= mime.size() && printable(*media_type));

  const std::vector<murva::MultipartPart> parts = {murva::FilePart{name, filename, mime, text},
                                                   murva::TextPart{name, filename}};
  const auto body = murva::multipart::build_body(parts, kBoundary);
  FUZZ_CHECK(body.has_value() == (decoded.has_value() && media_type.has_value()));
  if (!body) {
    FUZZ_CHECK(body.error().starts_with(decoded ? "bad mime: " : "bad base64: "));
    return 0;
  }
  std::string_view rest = *body;
  rest = check_part(rest, {"Content-Disposition: form-data; ", "Content-Type: "}, *decoded);
  rest = check_part(rest, {"Content-Disposition: form-data; "}, filename);
  FUZZ_CHECK(rest == "--" + std::string(kBoundary) + "--\r\n");
  return 0;
}
