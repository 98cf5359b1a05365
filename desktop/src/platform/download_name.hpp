// The file name a download is saved under, from the name the page suggested.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murva::platform {

// Only the suggestion's last path component counts ("download" when it names nothing). For
// `attempt` n above 0 the name becomes "stem (n).ext", the choice when the plain name is
// taken. A name longer than `max_bytes` is shortened: the stem is cut on a UTF-8 character
// boundary and the extension kept (unless it alone would take more than half the room).
std::string download_file_name(std::string_view suggested, unsigned attempt, std::size_t max_bytes);

}  // namespace murva::platform
