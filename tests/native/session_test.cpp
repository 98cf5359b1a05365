#include <gtest/gtest.h>

#include "worker/session.hpp"

namespace murva::worker {
namespace {

struct Push {
  const char* text;
  std::optional<std::string> token;
  std::string api_base;
  std::string worker_id;
};

// Each push is applied on top of the previous ones.
TEST(ApplySession, WriteRules) {
  const Push pushes[] = {
      {R"({"token":"t1","api_base":"http://a","worker_id":"w1"})", "t1", "http://a", "w1"},
      {"not json", "t1", "http://a", "w1"},  // nothing changes
      {R"({"token":"","api_base":"","worker_id":""})", std::nullopt, "http://a", "w1"},
      {R"({"token":"t2"})", "t2", "http://a", "w1"},  // missing keys keep values
      {R"({"token":5,"api_base":7,"worker_id":null})", std::nullopt, "http://a", "w1"},
      {R"({"token":"t3","api_base":"http://b","worker_id":"w2","x":1})", "t3", "http://b", "w2"},
      {R"(["token","t4"])", std::nullopt, "http://b", "w2"},  // JSON but no object
      {R"({"token":null,"api_base":"http://c"})", std::nullopt, "http://c", "w2"},
  };
  SessionState state;
  for (const Push& p : pushes) {
    apply_session(state, p.text);
    SessionFields f = state.snapshot();
    EXPECT_EQ(f.token, p.token) << p.text;
    EXPECT_EQ(f.api_base, p.api_base) << p.text;
    EXPECT_EQ(f.worker_id, p.worker_id) << p.text;
  }
}

}  // namespace
}  // namespace murva::worker
