// The XML client against loopback stand-ins for TallyPrime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent_fakes.hpp"
#include "tally_fakes.hpp"
#include "temp_folder.hpp"
#include "worker/tally_client.hpp"

namespace {

using murva::worker::post_to_tally;
using tally_test::FakeTally;
using tally_test::RawListener;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t kLimit = 10 * 1024 * 1024;

std::string base(uint16_t port) {
  return "http://localhost:" + std::to_string(port) + "/";
}

TEST(PostToTally, ClosedPortSendsNothingAndNamesThePort) {
  const uint16_t port = tally_test::closed_port();
  auto r = post_to_tally("<ENVELOPE/>", port, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Tally is not reachable on port " + std::to_string(port) + ". Is Tally Prime running?");
}

TEST(PostToTally, PostsTheRequestAsIsAndCleansTheReply) {
  FakeTally fake;
  fake.reply(200, std::string("<R>\x01ok&#0;\xEF\xBF\xBF&#X41;</R>"));
  const uint16_t port = fake.start();
  // Large enough that libcurl would otherwise ask for "100 Continue".
  const std::string xml = "<ENVELOPE>" + std::string(2 * 1024 * 1024, 'x') + "\r\n&#1;</ENVELOPE>";

  auto r = post_to_tally(xml, port, 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "<R>ok&#x41;</R>");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/");
  EXPECT_EQ(seen[0].content_type, "text/xml");
  EXPECT_FALSE(seen[0].has_expect);
  EXPECT_EQ(seen[0].body, xml);

  ASSERT_TRUE(post_to_tally(std::string_view(), port, 10));
  seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "");
}

TEST(PostToTally, StatusAnswers) {
  FakeTally fake;
  fake.post("/", [](const httplib::Request& req, httplib::Response& res) {
    if (req.body == "204") {
      res.status = 204;
    } else if (req.body == "404") {
      res.status = 404;
      res.set_content("<ERROR>not here</ERROR>", "text/xml");
    } else if (req.body == "302") {
      res.status = 302;
      res.set_header("Location", "/moved");
    } else {
      res.status = 500;
      res.set_content(std::string(kLimit + 100, 'e'), "text/xml");  // never read
    }
  });
  fake.get("/moved", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  const uint16_t port = fake.start();
  const std::string url = base(port);

  const std::pair<const char*, std::string> cases[] = {
      {"500", "HTTP call to Tally failed: " + url + ": status code 500"},
      {"404", "HTTP call to Tally failed: " + url + ": status code 404"},
      {"302", "HTTP call to Tally failed: " + url + "moved: status code 503 (redirected from " +
                  url + ")"},
  };
  for (const auto& [body, text] : cases) {
    auto r = post_to_tally(body, port, 10);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error(), text);
  }
  auto empty = post_to_tally("204", port, 10);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "");
}

TEST(PostToTally, FollowsAtMostFiveRedirects) {
  FakeTally fake;
  fake.post(R"(/(\d*))", [](const httplib::Request& req, httplib::Response& res) {
    const int hop = req.matches[1].str().empty() ? 0 : std::stoi(req.matches[1].str());
    const int wanted = std::stoi(req.body);
    if (hop < wanted) {
      res.status = 307;  // keeps the method and the body
      res.set_header("Location", "/" + std::to_string(hop + 1));
    } else {
      res.set_content("<DONE>" + std::to_string(hop) + "</DONE>", "text/xml");
    }
  });
  const uint16_t port = fake.start();
  auto five = post_to_tally("5", port, 10);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(*five, "<DONE>5</DONE>");
  auto six = post_to_tally("6", port, 10);
  ASSERT_FALSE(six);
  EXPECT_THAT(six.error(), StartsWith("HTTP call to Tally failed: "));
}

TEST(PostToTally, ReplyLimitIsTenMebibytes) {
  FakeTally fake;
  fake.post("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.body), 'a'), "text/xml");
  });
  const uint16_t port = fake.start();

  auto exact = post_to_tally(std::to_string(kLimit), port, 30);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), kLimit);

  auto over = post_to_tally(std::to_string(kLimit + 1), port, 30);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "read Tally response: response too big for into_string");
}

TEST(PostToTally, InvalidUtf8BecomesReplacementCharacters) {
  FakeTally fake;
  fake.post("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/xml; charset=latin1");  // the charset is not honoured
  });
  const uint16_t port = fake.start();
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC3", R},             // cut at the end
      {"\xE2\x82x", R + "x"},  // a cut sequence is one replacement
      {"\xF0\x9F\x98", R},
      {"\xED\xA0\x80", R + R + R},          // surrogate
      {"\xC0\xAF", R + R},                  // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x80\xC3\xA9", R + "\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) {
    auto r = post_to_tally(in, port, 10);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, out);
  }
}

TEST(PostToTally, SilentServerTimesOut) {
  RawListener silent;  // accepts nothing: the connection waits in the backlog
  const auto t0 = std::chrono::steady_clock::now();
  auto r = post_to_tally("<ENVELOPE/>", silent.port(), 1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("HTTP call to Tally failed: "));
  EXPECT_THAT(r.error(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(PostToTally, ZeroTimeOutFailsAtOnceWithoutSending) {
  FakeTally fake;
  fake.reply(200, "<OK/>");
  const uint16_t port = fake.start();
  auto r = post_to_tally("<ENVELOPE/>", port, 0);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("HTTP call to Tally failed: "));
  EXPECT_THAT(r.error(), HasSubstr("timed out"));
  EXPECT_TRUE(fake.seen().empty());
}

// Seconds whose milliseconds do not fit 64 bits must not wrap round to a short time-out
// (18446744073709552 s would wrap to 384 ms).
TEST(PostToTally, HugeTimeOutsDoNotWrap) {
  FakeTally fake;
  fake.post("/", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    res.set_content("<OK/>", "text/xml");
  });
  const uint16_t port = fake.start();
  for (uint64_t secs : {uint64_t{18446744073709552u}, UINT64_MAX, uint64_t{3'000'000'000u}}) {
    auto r = post_to_tally("<ENVELOPE/>", port, secs);
    ASSERT_TRUE(r) << secs << ": " << r.error();
    EXPECT_EQ(*r, "<OK/>");
  }
}

TEST(PostToTally, FailuresWhileReadingTheBody) {
  // The answer promises 100 bytes, sends 10 and hangs up.
  RawListener cut(0, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", false);
  auto r = post_to_tally("<ENVELOPE/>", cut.port(), 10);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("read Tally response: "));

  // The headers come, the body never does.
  RawListener stalled(0, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true);
  auto t = post_to_tally("<ENVELOPE/>", stalled.port(), 1);
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error(), StartsWith("read Tally response: "));
  EXPECT_THAT(t.error(), HasSubstr("timed out"));
}

TEST(PostToTally, ConnectionDroppedBeforeAnAnswer) {
  RawListener rude(0, "", false, true);  // accepts, reads, hangs up
  auto r = post_to_tally("<ENVELOPE/>", rude.port(), 10);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("HTTP call to Tally failed: "));
}

// ---- whose listener the XML reaches -----------------------------------------------------------

// Port 9000 and /etc/hosts of this test's own: private network and mount namespaces, with
// "localhost" named 127.0.0.1 only, as these machines and many small images have it. False when
// the system does not allow them (they need root, as listening as another user does).
bool enter_private_host(const std::filesystem::path& folder) {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::filesystem::path hosts = folder / "hosts";
  std::ofstream(hosts) << "127.0.0.1 localhost\n";
  if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return false;
  return agent_fakes::enter_private_network();
}

// A listening socket on the address (IPv4 or IPv6) at port 9000; system calls only.
int listen_at(const char* address, int backlog) {
  const bool v6 = std::string(address).find(':') != std::string::npos;
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(9000);
    inet_pton(AF_INET6, address, &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(9000);
    inet_pton(AF_INET, address, &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Another user (uid 65534) in a child process. It runs `body` with a pipe on which it writes "y"
// for each connection that brought it a byte, "n" for one that brought none.
class OtherUser {
 public:
  template <class Body>
  explicit OtherUser(Body body) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(report_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      // Only system calls from here: the parent's threads do not exist in the child.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(1);
      alarm(120);  // bounded, whatever becomes of the parent
      body(ready[1], report_[1]);
      _exit(0);
    }
    close(ready[1]);
    close(report_[1]);
    char byte = 0;
    pollfd p{ready[0], POLLIN, 0};
    started_ = child_ > 0 && poll(&p, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~OtherUser() { end(); }

  bool started() const { return started_; }
  // Ends the child and gives what it reported: the count of connections that brought bytes.
  int end() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      child_ = -1;
      char buf[4096];
      ssize_t n;
      while ((n = read(report_[0], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
          ++connections_;
          if (buf[i] == 'y') ++reached_;
        }
      }
      close(report_[0]);
    }
    return reached_;
  }
  int connections() const { return connections_; }

  // In the child: takes one connection on fd (waiting up to timeout_ms) and reports it.
  static void take_one(int fd, int report, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return;
    const int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    pollfd r{c, POLLIN, 0};
    // Until the caller hangs up or sends: a request comes at once after the connection or never.
    const bool got = poll(&r, 1, 2000) == 1 && read(c, buf, sizeof buf) > 0;
    (void)!write(report, got ? "y" : "n", 1);
    close(c);
  }

 private:
  pid_t child_ = -1;
  int report_[2] = {-1, -1};
  bool started_ = false;
  int connections_ = 0;
  int reached_ = 0;
};

// libcurl resolves "localhost" to ::1 as well, whatever /etc/hosts says, and goes there when the
// IPv4 listener takes no connection: TallyPrime's here does not accept, and its queue (backlog 1:
// two connections) is full once the probe's connection joins one already waiting. Another user's
// listener on [::1]:9000 gets the connection and nothing on it; the user's own there gets the XML
// and answers.
TEST(PostToTally, ReachesOnlyTheUsersOwnListenerOnEitherAddress) {
  const std::filesystem::path folder = test_temp::make_temp_folder("owner-");
  const bool private_host = enter_private_host(folder);
  std::filesystem::remove_all(folder);
  if (!private_host) GTEST_SKIP() << "needs root for namespaces and another user";
  const int v4 = listen_at("127.0.0.1", 1);
  ASSERT_GE(v4, 0);
  const int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9000);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // Takes the probe's connection out of the queue again, so that the next probe has its place.
  auto drop_probe = [&] {
    pollfd p{v4, POLLIN, 0};
    if (poll(&p, 1, 1000) == 1) close(accept(v4, nullptr, nullptr));
  };

  OtherUser other([](int ready, int report) {
    const int fd = listen_at("::1", 16);
    if (fd < 0) _exit(2);
    (void)!write(ready, "r", 1);
    for (;;) OtherUser::take_one(fd, report, 60000);
  });
  ASSERT_TRUE(other.started()) << "the other user's listener on [::1]:9000 did not start";
  for (int call = 0; call < 3; ++call) {
    auto r = post_to_tally("<VOUCHER/>", 9000, 10);
    ASSERT_FALSE(r) << *r;
    EXPECT_EQ(r.error(), "TallyPrime on port 9000 belongs to another user");
    drop_probe();
  }
  EXPECT_EQ(other.end(), 0) << "the other user's listener received the XML";
  EXPECT_GE(other.connections(), 1) << "libcurl never went to [::1]: the case was not shown";

  httplib::Server own;
  own.Post("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body == "<VOUCHER/>" ? "<CREATED>1</CREATED>" : "?", "text/xml");
  });
  ASSERT_TRUE(own.bind_to_port("::1", 9000));
  std::thread serving([&] { own.listen_after_bind(); });
  ASSERT_TRUE(test_servers::wait_until_running(own));
  auto r = post_to_tally("<VOUCHER/>", 9000, 10);
  own.stop();
  serving.join();
  close(waiting);
  close(v4);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "<CREATED>1</CREATED>");
}

// TallyPrime lets the port go right after each probe, and another user binds it again every
// 100 µs: whatever the connection reaches then, nothing is sent to it.
TEST(PostToTally, ASquatterRacingForThePortAfterTheProbeGetsNothing) {
  const std::filesystem::path folder = test_temp::make_temp_folder("squat-");
  const bool private_host = enter_private_host(folder);
  std::filesystem::remove_all(folder);
  if (!private_host) GTEST_SKIP() << "needs root for namespaces and another user";

  OtherUser squatter([](int ready, int report) {
    (void)!write(ready, "r", 1);
    for (;;) {
      const int fd = listen_at("127.0.0.1", 16);
      if (fd >= 0) {
        OtherUser::take_one(fd, report, 5);
        close(fd);
      }
      usleep(100);
    }
  });
  ASSERT_TRUE(squatter.started());
  constexpr int kCalls = 300;
  int answered = 0;
  for (int call = 0; call < kCalls; ++call) {
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 10000; ++tries) {
      fd = listen_at("127.0.0.1", 16);
      if (fd < 0) usleep(50);
    }
    ASSERT_GE(fd, 0) << "the squatter held the port for a second";
    // TallyPrime: takes the probe's connection, lets the port go, answers whatever comes on
    // that connection (nothing).
    std::thread tally([fd] {
      pollfd p{fd, POLLIN, 0};
      const int c = poll(&p, 1, 5000) == 1 ? accept(fd, nullptr, nullptr) : -1;
      close(fd);
      if (c >= 0) close(c);
    });
    auto r = post_to_tally("<VOUCHER/>", 9000, 5);
    tally.join();
    if (r) ++answered;
  }
  EXPECT_EQ(squatter.end(), 0) << "the squatter received the XML";
  EXPECT_EQ(answered, 0);
  RecordProperty("squatter_connections", squatter.connections());
}

}  // namespace
