// The page scripts as the program injects them: every placeholder filled, each text put in once
// and as given, whatever it holds.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/page_scripts.hpp"

namespace murva::platform {
namespace {

size_t count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (auto pos = text.find(part); pos != std::string_view::npos; pos = text.find(part, pos + 1))
    ++n;
  return n;
}

TEST(PageScripts, TheBridgeGuardsOnTheAppOriginAndTakesTheLoadSecret) {
  const std::string secret(64, 'a');
  const std::string native = with_bridge_secret(bridge_native_script_template(), secret);
  const std::string page = bridge_page_script();
  for (const std::string& script : {native, page, event_script("e", "null")}) {
    EXPECT_EQ(count(script, "__MURVA_"), 0u) << script.substr(0, 200);
    EXPECT_EQ(count(script, "'murva://localhost'"), 1u);
  }
  EXPECT_EQ(count(native, secret), 1u);
  EXPECT_EQ(count(page, secret), 0u);
}

TEST(PageScripts, AnEventCarriesItsNameAndPayloadAsGiven) {
  struct Case {
    std::string_view name;
    std::string_view payload;
    std::string_view name_text;
  } cases[] = {
      {"murva://presence", R"({"kind":"ok"})", R"("murva://presence")"},
      {"a\"b\\c", "[1,2]", R"("a\"b\\c")"},
      // Placeholder names inside the texts stay as they are.
      {"__MURVA_EVENT_PAYLOAD__", R"("__MURVA_APP_ORIGIN__ __MURVA_EVENT_NAME__")",
       R"("__MURVA_EVENT_PAYLOAD__")"},
  };
  for (const Case& c : cases) {
    const std::string script = event_script(c.name, c.payload);
    const std::string call = std::string(c.name_text) + ", " + std::string(c.payload) + ")";
    EXPECT_EQ(count(script, call), 1u) << script;
    EXPECT_EQ(count(script, "'murva://localhost'"), 1u) << script;
  }
}

}  // namespace
}  // namespace murva::platform
