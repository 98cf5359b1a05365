// The bridge's message framing: the secret first, compared before anything is parsed; a call
// that carries it is always answered, with the call or with one text.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/bridge_message.hpp"

namespace murva::platform {
namespace {

class BridgeMessage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  std::string secret = new_bridge_secret();
};

TEST_F(BridgeMessage, SecretsAreFreshHexOfTheFixedLength) {
  std::string other = new_bridge_secret();
  EXPECT_NE(secret, other);
  ASSERT_EQ(secret.size(), kBridgeSecretLength);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(BridgeMessage, ReadsTheCallAfterTheSecret) {
  auto read = read_bridge_message(secret + R"(["api_fetch",{"url":"http://x/","n":1}])", secret);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->name, "api_fetch");
  EXPECT_EQ((*read)->args, (nlohmann::json{{"url", "http://x/"}, {"n", 1}}));
  // Arguments that are not an object count as none.
  auto bare = read_bridge_message(secret + R"(["tally_companies_json",7])", secret);
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->args, nlohmann::json::object());
}

TEST_F(BridgeMessage, WithoutTheSecretNothingIsReadOrAnswered) {
  std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  std::string wrong = secret;
  wrong[kBridgeSecretLength - 1] = wrong[kBridgeSecretLength - 1] == 'a' ? 'b' : 'a';
  for (const std::string& text :
       {std::string(), secret.substr(0, 10), deep, wrong + R"(["api_fetch",{}])",
        R"({"s":")" + secret + R"(","cmd":"api_fetch"})", "x" + secret + R"(["api_fetch",{}])"}) {
    EXPECT_FALSE(read_bridge_message(text, secret)) << text.substr(0, 80);
  }
  // Nor with an empty or short secret on the native side.
  EXPECT_FALSE(read_bridge_message(R"(["api_fetch",{}])", ""));
}

TEST_F(BridgeMessage, AnAuthenticCallThatCannotBeReadIsRejectedWithOneText) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {R"(["api_fetch",{"url":"http://x/\ud800"}])", "invalid argument text: lone surrogate"},
      {R"(["api_fetch",{"url":"\udc00\ud800"}])", "invalid argument text: lone surrogate"},
      {R"(["\ud800",{}])", "invalid argument text: lone surrogate"},
      {R"(["api_fetch",{)", "invalid argument text: not JSON"},
      {"", "invalid argument text: not JSON"},
      {R"({"cmd":"api_fetch"})", "invalid argument text: not a command call"},
      {R"([7,{}])", "invalid argument text: not a command call"},
      {R"(["api_fetch"])", "invalid argument text: not a command call"},
  };
  for (const Case& c : cases) {
    auto read = read_bridge_message(secret + c.body, secret);
    ASSERT_TRUE(read) << c.body;
    ASSERT_FALSE(*read) << c.body;
    EXPECT_EQ(read->error(), c.text) << c.body;
  }
  // A surrogate pair is a character like any other.
  auto pair = read_bridge_message(secret + R"(["api_fetch",{"v":"\ud83d\ude00"}])", secret);
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->args["v"], "\xF0\x9F\x98\x80");
}

// (That a 64 MiB file still passes is shown in the window, end to end.)
TEST_F(BridgeMessage, AnAuthenticTextOverTheCapIsRefusedUnread) {
  std::string over = secret + R"(["api_fetch",{"body":")";
  over.resize(kMaxBridgeMessageBytes + 1, 'x');
  auto refused = read_bridge_message(over, secret);
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused);
  EXPECT_EQ(refused->error(), "invalid argument text: more than 160 MiB");
}

// A long answer is read in pieces of whole characters that join to the answer again.
TEST_F(BridgeMessage, PiecesOfAHeldAnswerAreWholeCharacters) {
  EXPECT_EQ(held_answer_reply(secret, 5 << 20), "@" + secret + " 5242880");
  const std::string text = "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a, b, é, €, 😀, z
  struct Case {
    std::size_t at, limit, end;
  };
  for (const Case& c : {Case{0, 2, 2}, Case{0, 3, 2}, Case{2, 2, 4}, Case{4, 2, 4 + 3},
                        Case{4, 4, 7}, Case{7, 3, 7 + 4}, Case{7, 9, 12}, Case{11, 1, 12}}) {
    EXPECT_EQ(answer_piece_end(text, c.at, c.limit), c.end) << c.at << " " << c.limit;
  }
  for (std::size_t limit = 1; limit <= 5; ++limit) {
    std::string joined;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = answer_piece_end(text, at, limit);
      ASSERT_GT(end, at);
      joined += text.substr(at, end - at);
      at = end;
    }
    EXPECT_EQ(joined, text) << limit;
  }
}

// Each piece goes out in place; the marks and the NUL written around it never reach the bytes
// of another piece, and the last piece is the rest of the text.
TEST_F(BridgeMessage, HeldAnswerPiecesGoOutInPlaceAndJoinToTheAnswer) {
  const std::string text = "1{\"a\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z\"}";
  for (std::size_t limit = 1; limit <= text.size() + 1; ++limit) {
    HeldAnswer held = hold_answer(text);
    std::vector<std::string> pieces;
    for (bool last = false; !last;) {
      ASSERT_LT(pieces.size(), text.size()) << limit;
      last = send_answer_piece(held, limit, [&](const char* piece) { pieces.emplace_back(piece); });
    }
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      ASSERT_FALSE(pieces[i].empty());
      EXPECT_EQ(pieces[i][0], i + 1 == pieces.size() ? '=' : '+') << limit << " " << i;
      EXPECT_LE(pieces[i].size() - 1, std::max<std::size_t>(limit, 4)) << limit << " " << i;
      joined += pieces[i].substr(1);
    }
    EXPECT_EQ(joined, text) << limit;
  }
}

// Unread answers past the bound: the oldest go first, the one just held stays whatever its
// size, a dropped one's reader is told so once, and a partly read answer still counts until its
// last piece.
TEST_F(BridgeMessage, HeldAnswersPastTheBoundDropTheOldestUnreadAndSaySo) {
  HeldAnswers held(100);
  std::string pieces;
  auto read = [&](const std::string& token) {
    pieces.clear();
    return held.read_piece(token, 30, [&](const char* piece) { pieces = piece; });
  };
  const std::string forty(39, 'a');  // 40 bytes held with the room for the marks
  EXPECT_FALSE(held.hold("one", forty));
  EXPECT_FALSE(held.hold("two", forty));
  EXPECT_EQ(held.bytes(), 80u);
  EXPECT_EQ(read("two"), HeldAnswers::Read::kPiece);  // partly read: still held
  EXPECT_TRUE(held.hold("three", forty));             // 120 > 100: "one" goes
  EXPECT_EQ(held.bytes(), 80u);
  EXPECT_EQ(read("one"), HeldAnswers::Read::kDropped);
  EXPECT_EQ(pieces, "");
  EXPECT_EQ(read("one"), HeldAnswers::Read::kUnknown);  // told once
  EXPECT_EQ(read("two"), HeldAnswers::Read::kLast);
  EXPECT_EQ(pieces, "=" + std::string(9, 'a'));
  EXPECT_EQ(held.bytes(), 40u);

  // One answer longer than the bound drops every other, and is held itself.
  EXPECT_TRUE(held.hold("huge", std::string(199, 'h')));
  EXPECT_EQ(held.bytes(), 200u);
  EXPECT_EQ(read("three"), HeldAnswers::Read::kDropped);
  EXPECT_EQ(read("huge"), HeldAnswers::Read::kPiece);
  EXPECT_EQ(pieces, "+" + std::string(30, 'h'));

  // An answer whose time is up goes, read or not, as does what a dropped one left.
  EXPECT_TRUE(held.hold("four", "x"));  // 202 > 100: "huge" goes
  EXPECT_FALSE(held.hold("five", "y"));
  EXPECT_TRUE(held.forget("four"));
  EXPECT_FALSE(held.forget("huge"));
  EXPECT_EQ(read("huge"), HeldAnswers::Read::kUnknown);
  EXPECT_EQ(held.bytes(), 2u);
  held.clear();
  EXPECT_EQ(held.bytes(), 0u);
  EXPECT_EQ(read("five"), HeldAnswers::Read::kUnknown);
  EXPECT_EQ(kHeldAnswerBytes, std::size_t{256} << 20);
}

}  // namespace
}  // namespace murva::platform
