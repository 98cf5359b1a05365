// Which addresses the main frame, a subframe and the system's handler get.
#include <gtest/gtest.h>

#include "platform/navigation.hpp"

namespace murva::platform {
namespace {

// Each row checks one address against all three predicates; a host that only contains "localhost",
// as in "localhost.evil" or a path segment, passes none of them.
TEST(Navigation, OnlyTheAppOriginForTheMainFrameMoreForSubframes) {
  // The expected results of is_app_address, frame_may_load and opens_externally, in that order.
  struct Case {
    const char* uri;
    bool main_frame;
    bool subframe;
    bool external;
  } cases[] = {
      {"murva://localhost/index.html", true, true, false},
      {"murva://localhost/", true, true, false},
      {"murva://localhost.evil/", false, false, false},
      {"murva://evil/localhost/", false, false, false},
      {"blob:murva://localhost/1f0e", false, true, false},
      {"blob:null/1f0e", false, true, false},
      {"about:blank", false, true, false},
      {"about:srcdoc", false, true, false},
      {"data:text/html,<p>", false, false, false},
      {"file:///etc/passwd", false, false, false},
      {"http://127.0.0.1/", false, false, true},
      {"https://example.com/", false, false, true},
      {"mailto:finance@example.com", false, false, true},
      {"tel:+911234", false, false, true},
      {"javascript:alert(1)", false, false, false},
  };
  for (const Case& c : cases) {
    // Streaming the address names the failing row, since every row runs through this one loop.
    EXPECT_EQ(is_app_address(c.uri), c.main_frame) << c.uri;
    EXPECT_EQ(frame_may_load(c.uri), c.subframe) << c.uri;
    EXPECT_EQ(opens_externally(c.uri), c.external) << c.uri;
  }
}

TEST(Navigation, OnlyTypesWithoutScriptShowInAWindowOfTheirOwn) {
  // Case, surrounding blanks and parameters after ';' don't change the answer, as "
  // Application/PDF " and "IMAGE/PNG;x=1" show.
  for (const char* mime :
       {"application/pdf", "image/png", "image/jpeg", "image/gif", "image/webp", "text/plain",
        "text/plain; charset=utf-8", " Application/PDF ", "IMAGE/PNG;x=1"}) {
    EXPECT_TRUE(is_inert_document_type(mime)) << mime;
  }
  // Near misses such as "application/pdfx" or "text/plain+html" fail, so the whole type must match
  // and a prefix is not enough; empty text and a leading ';' fail too.
  for (const char* mime :
       {"text/html", "application/xhtml+xml", "image/svg+xml", "text/xml", "application/xml",
        "text/javascript", "application/octet-stream", "multipart/x-mixed-replace",
        "text/plain+html", "application/pdfx", "", ";text/plain"}) {
    EXPECT_FALSE(is_inert_document_type(mime)) << mime;
  }
}

}  // namespace
}  // namespace murva::platform
