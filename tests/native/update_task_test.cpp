// The update task: a signed self-update against a release feed on loopback, with keys made at
// test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "server_start.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/update_task.hpp"
#include "minisign_keys.hpp"
#include "platform/process_end.hpp"
#include "temp_folder.hpp"
#include "update/updater.hpp"

// posix_spawn in run_program hands this environment to the spawned tool unchanged.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using murva::platform::AppHandle;
using update_test::base64;
using update_test::TestKey;

// A release feed and its package on loopback; any other path answers 404.
class ReleaseServer {
 public:
  // How a file goes out: whole with its length, whole without a length (chunked), or its
  // length and first byte followed by silence.
  enum class Send { whole, chunked, stalled };
  // The answers the server gives right now; serve swaps the whole set under the lock, so a handler
  // reads either the old routes or the new ones, never a mix.
  struct Routes {
    // With 204 the feed handler sends no body at all; any other status still carries the feed
    // text.
    int feed_status = 200;
    std::string feed;
    std::string package;
    Send feed_send = Send::whole;
    Send package_send = Send::whole;
  };

  // Binds a free loopback port before the listening thread starts, so url works as soon as the
  // constructor returns; port_ drops to 0 when the server never reports running.
  ReleaseServer() {
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      // The request counters let a test prove that a refused update stopped before the feed or the
      // package was ever asked for.
      ++feed_requests_;
      res.status = routes_.feed_status;
      if (routes_.feed_status != 204) {
        send(res, routes_.feed, "application/json", routes_.feed_send);
      }
    });
    server_.Get("/murva", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++package_requests_;
      send(res, routes_.package, "application/octet-stream", routes_.package_send);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    if (!test_servers::wait_until_running(server_)) port_ = 0;
  }
  // stopping_ is raised before stop so a stalled content provider leaves its sleep loop; without
  // it that loop never ends and join waits on it.
  ~ReleaseServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  void serve(Routes routes) {
    std::lock_guard lock(mutex_);
    routes_ = std::move(routes);
  }
  int package_requests() {
    std::lock_guard lock(mutex_);
    return package_requests_;
  }
  int feed_requests() {
    std::lock_guard lock(mutex_);
    return feed_requests_;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Each mode copies the file into its provider, so a later serve call cannot change bytes that
  // are still being sent.
  void send(httplib::Response& res, const std::string& file, const char* type, Send how) {
    if (how == Send::whole) return res.set_content(file, type);
    if (how == Send::chunked) {
      res.set_chunked_content_provider(type, [file](size_t offset, httplib::DataSink& sink) {
        // Each call sends at most 4096 bytes from offset, so a 1025-byte package goes out in one
        // write and the next call, at offset 1025, ends the stream.
        if (offset < file.size()) {
          sink.write(file.data() + offset, std::min<size_t>(4096, file.size() - offset));
        } else {
          sink.done();
        }
        return true;
      });
      return;
    }
    // The full length is announced in the header, but only one byte follows; the client keeps
    // waiting for the rest until its own stall limit ends the download.
    res.set_content_provider(file.size(), type,
                             [this, file](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) return sink.write(file.data(), 1);
                               while (!stopping_) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }
                               // Returning false once the server stops aborts the response instead
                               // of completing it.
                               return false;
                             });
  }

  // Atomic because it is written by the destructor and read on the server's worker threads.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  Routes routes_;
  int package_requests_ = 0;
  int feed_requests_ = 0;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A port nobody listens on.
int closed_port() {
  // Binds port 0 so the kernel picks a free port, reads the number back and closes without listen,
  // leaving a port that refuses connections.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Builds the feed in the shape the updater reads: version, notes, date and one entry per platform
// holding url and signature; tests pass another platform to leave this target without a package.
std::string feed_json(const std::string& version, const std::string& url,
                      const std::string& signature, const std::string& platform = "linux-x86_64") {
  nlohmann::json feed = {{"version", version},
                         {"notes", "Faster sync"},
                         {"pub_date", "2025-01-01T00:00:00Z"},
                         {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
  return feed.dump();
}

// Reads the whole file as bytes, embedded NULs included.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A program folder holding the "running" program, and an application handle aimed at it.
class UpdateTaskTest : public ::testing::Test {
 protected:
  // The content expect_untouched compares against to show that no install happened.
  static constexpr const char* kOldProgram = "old program";

  // records_ is a sibling path beside the folder, not inside it, and it exists only when a test
  // creates it; TearDown removes both.
  void SetUp() override {
    folder_ = test_temp::make_temp_folder("update-");
    program_ = folder_ / "murva";
    records_ =
        folder_.string() + "-dpkg";  // no package manager's records unless a test writes them
    reset();
  }

  // A fresh old program and no exits seen, so one case's fault does not spill into the next.
  void reset() {
    // Clears everything in the folder and writes the old program with mode 0755, so every case
    // starts from one writable executable.
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
    std::ofstream(program_, std::ios::binary) << kOldProgram;
    fs::permissions(program_, fs::perms(0755));
    std::lock_guard lock(mutex_);
    exits_.clear();
    starts_.clear();
  }
  void TearDown() override {
    fs::remove_all(folder_);
    fs::remove_all(records_);
  }

  // The configured version 0.1.24 is what each feed version is compared against; leaving out
  // "updater" lets a case check the task with that component absent.
  AppHandle app(const std::string& feed_url, const std::string& pubkey, bool with_updater = true) {
    murva::platform::AppConfig config;
    config.version = "0.1.24";
    config.updater.endpoints = {feed_url};
    config.updater.pubkey = pubkey;
    std::vector<std::string> plugins = {"opener"};
    if (with_updater) plugins.push_back("updater");
    // emit only counts calls, and exit records its status instead of ending the test process.
    AppHandle handle(config, plugins,
                     {.emit = [this](const std::string&, const std::string&) { ++emits_; },
                      .exit =
                          [this](int status) {
                            std::lock_guard lock(mutex_);
                            exits_.push_back(status);
                          }});
    // The managed ProgramFile aims the updater at the temporary program and records path, and
    // replaces a real process start with one that logs the path.
    handle.manage(std::make_shared<murva::update::ProgramFile>(
        murva::update::ProgramFile{.path = program_,
                                   .package_records = records_,
                                   .start = [this](const fs::path& program) -> murva::Result<void> {
                                     std::lock_guard lock(mutex_);
                                     starts_.push_back(program);
                                     // With start_works_ false the start reports an error, the
                                     // path the test that keeps the process running relies on.
                                     if (!start_works_)
                                       return murva::unexpected(std::string("no process"));
                                     return {};
                                   }}));
    return handle;
  }

  std::vector<fs::path> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

  std::vector<int> exits() {
    std::lock_guard lock(mutex_);
    return exits_;
  }

  // A single folder entry means no download, temporary copy or backup was left beside the program.
  void expect_untouched() {
    EXPECT_EQ(read_file(program_), kOldProgram);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
    EXPECT_TRUE(exits().empty());
    EXPECT_TRUE(starts().empty());
    EXPECT_EQ(emits_, 0);
  }

  fs::path folder_;
  fs::path program_;
  fs::path records_;
  bool start_works_ = true;
  std::vector<fs::path> starts_;
  std::atomic<int> emits_{0};
  std::mutex mutex_;
  std::vector<int> exits_;
};

TEST_F(UpdateTaskTest, NewerSignedReleaseReplacesTheProgramAndEndsOnce) {
  const TestKey key;
  // The explicit length of 17 keeps the trailing NUL: "\x7f" is 1 byte, "ELF new program" 15 and
  // "\0" 1, which the plain char-pointer constructor would cut off.
  const std::string package(
      "\x7f"
      "ELF new program\0",
      17);
  ReleaseServer server;
  server.serve(
      {.feed = feed_json("0.1.25", server.url("/murva"), key.sign(package)), .package = package});

  murva::update_task(app(server.url("/latest.json"), key.public_file_base64()));

  EXPECT_EQ(read_file(program_), package);
  // The replaced program must keep its owner execute bit so it can be started.
  EXPECT_EQ(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 1);
  // The new program is started once, from the program's own path, and the task then exits with
  // status 0.
  EXPECT_EQ(starts(), std::vector<fs::path>{program_});
  EXPECT_EQ(exits(), std::vector<int>{0});
  EXPECT_EQ(emits_, 0);
}

// Without the new program's start the window stays: the user works on, and the next start runs
// the new version.
TEST_F(UpdateTaskTest, WhenTheNewProgramCannotBeStartedTheProcessGoesOn) {
  const TestKey key;
  const std::string package = "new program";
  ReleaseServer server;
  server.serve(
      {.feed = feed_json("0.1.25", server.url("/murva"), key.sign(package)), .package = package});
  // Set before the task runs; app's start callback reads it on each call.
  start_works_ = false;

  murva::update_task(app(server.url("/latest.json"), key.public_file_base64()));

  // The file is replaced and the start is tried, yet no exit is recorded, so the running process
  // carries on.
  EXPECT_EQ(read_file(program_), package);
  EXPECT_EQ(starts(), std::vector<fs::path>{program_});
  EXPECT_TRUE(exits().empty());
}

TEST_F(UpdateTaskTest, NothingIsInstalledUnlessANewerReleaseIsSignedByOurKey) {
  const TestKey key;
  const TestKey other;
  const std::string package = "new program";
  std::string flipped = package;
  // XOR 0x20 flips one bit of the first byte ('n' becomes 'N'), so the served bytes no longer
  // match the signature made over package.
  flipped[0] ^= 0x20;
  // A base URL on a port that refuses connections, for the unreachable feed and package cases.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());

  struct Case {
    const char* name;
    std::string version = "0.1.25";
    int feed_status = 200;
    std::string signature;
    std::string served_package;
    std::string package_path = "/murva";  // on the feed's server unless it starts with http
    std::string feed_path = "/latest.json";
    std::string platform = "linux-x86_64";
    std::string feed_text;  // replaces the feed when set
    bool with_updater = true;
    // Cases refused once the package is downloaded and checked expect one package request; cases
    // refused from the feed alone expect none.
    int package_requests = 0;
  };
  // "equal version" carries build metadata, which does not make 0.1.24+rebuild newer than the
  // running 0.1.24.
  const std::vector<Case> cases = {
      {.name = "flipped byte",
       .signature = key.sign(package),
       .served_package = flipped,
       .package_requests = 1},
      {.name = "another key", .signature = other.sign(package), .package_requests = 1},
      {.name = "legacy signature",
       .signature = key.sign(package, {.prehashed = false}),
       .package_requests = 1},
      // The feed's version is unsigned: what the package is, its signature's trusted comment says.
      {.name = "old release replayed under a newer feed version",
       .version = "0.1.30",
       .signature = key.sign(package, {.trusted_comment = "murva 0.1.20 linux-x86_64"}),
       .package_requests = 1},
      {.name = "signed for another version",
       .signature = key.sign(package, {.trusted_comment = "murva 0.1.26 linux-x86_64"}),
       .package_requests = 1},
      {.name = "signed for another target",
       .signature = key.sign(package, {.trusted_comment = "murva 0.1.25 windows-x86_64"}),
       .package_requests = 1},
      {.name = "signed with the tool's default comment",
       .signature =
           key.sign(package, {.trusted_comment = "timestamp:1700000000\tfile:murva\thashed"}),
       .package_requests = 1},
      {.name = "signed comment with more after it",
       .signature = key.sign(package, {.trusted_comment = "murva 0.1.25 linux-x86_64 beta"}),
       .package_requests = 1},
      {.name = "older version", .version = "0.1.3"},
      {.name = "equal version", .version = "0.1.24+rebuild"},
      {.name = "feed 404", .feed_status = 404},
      {.name = "feed 204", .feed_status = 204},
      {.name = "feed unreachable", .feed_path = nowhere + "/latest.json"},
      {.name = "package 404", .package_path = "/missing"},
      {.name = "package unreachable", .package_path = nowhere + "/murva"},
      {.name = "no package for this platform", .platform = "windows-x86_64"},
      {.name = "feed not JSON", .feed_text = "<html>"},
      {.name = "updater component absent", .with_updater = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh program and a fresh server per case, so neither files nor request counts carry over
    // between cases.
    reset();
    ReleaseServer server;
    auto on_server = [&](const std::string& path) {
      // Paths that already start with http are used as given, so a case can aim the feed or the
      // package at the closed port.
      return path.starts_with("http") ? path : server.url(path);
    };
    // Cases that give no signature get a valid one, so only the field a case changes can cause the
    // refusal.
    const std::string signature = c.signature.empty() ? key.sign(package) : c.signature;
    server.serve({.feed_status = c.feed_status,
                  .feed = c.feed_text.empty() ? feed_json(c.version, on_server(c.package_path),
                                                          signature, c.platform)
                                              : c.feed_text,
                  .package = c.served_package.empty() ? package : c.served_package});

    murva::update_task(app(on_server(c.feed_path), key.public_file_base64(), c.with_updater));

    expect_untouched();
    EXPECT_EQ(server.package_requests(), c.package_requests);
  }
}

// Where the user cannot replace the program (a package install), the check fetches nothing, not
// even the feed; a writable install updates as the case above shows. As root the system's own
// check grants everything, so the rule reads the bits.
TEST_F(UpdateTaskTest, AnInstallTheUserCannotReplaceFetchesNothing) {
  const TestKey key;
  const std::string package = "new program";
  // Mode 0555 on either the folder or the file is enough to count the install as one the user
  // cannot replace.
  const std::pair<const char*, fs::path> read_only[] = {
      {"program's folder", folder_},
      {"program file", program_},
  };
  for (const auto& [name, path] : read_only) {
    SCOPED_TRACE(name);
    reset();
    ReleaseServer server;
    server.serve(
        {.feed = feed_json("0.1.25", server.url("/murva"), key.sign(package)), .package = package});
    // Permissions are restored before the checks so that reset and TearDown can still remove the
    // files.
    fs::permissions(path, fs::perms(0555));
    murva::update_task(app(server.url("/latest.json"), key.public_file_base64()));
    fs::permissions(path, fs::perms(0755));
    expect_untouched();
    // Zero feed requests show the writability check happens before any network access.
    EXPECT_EQ(server.feed_requests(), 0);
    EXPECT_EQ(server.package_requests(), 0);
  }
}

// A program that a package installed is left to the package manager even where this user may
// write it (root may write anything): the feed is not asked.
TEST_F(UpdateTaskTest, AProgramAPackageInstalledFetchesNothingWhoeverRunsIt) {
  const TestKey key;
  const std::string package = "new program";
  ReleaseServer server;
  server.serve(
      {.feed = feed_json("0.1.25", server.url("/murva"), key.sign(package)), .package = package});
  // Writes a package file list under the records' info folder that names the program's folder and
  // the program itself, marking the program as installed by a package.
  fs::create_directories(records_ / "info");
  std::ofstream(records_ / "info" / "murva-desktop.list") << "/.\n"
                                                          << folder_.string() << "\n"
                                                          << program_.string() << "\n";

  murva::update_task(app(server.url("/latest.json"), key.public_file_base64()));

  expect_untouched();
  EXPECT_EQ(server.feed_requests(), 0);
  EXPECT_EQ(server.package_requests(), 0);
}

// A download over its limit, or one that stalls, installs nothing and ends the task. The limits
// are the test's: a feed of 2 KiB, a package of 1 KiB, a stall of a second.
TEST_F(UpdateTaskTest, OversizeOrStalledDownloadsInstallNothing) {
  using Send = ReleaseServer::Send;
  const TestKey key;
  // fits is exactly the 1024-byte package limit, and over is one byte past it.
  const std::string fits(1024, 'p');
  const std::string over(1025, 'p');
  struct Case {
    const char* name;
    std::string package;
    Send package_send = Send::whole;
    Send feed_send = Send::whole;
    // 2048 spaces after the JSON always push the feed past its 2048-byte limit, since the JSON
    // itself is longer than zero bytes.
    size_t feed_padding = 0;  // white space after the feed's JSON
    // Feed failures stop the task before the package is asked for, so those cases expect zero
    // package requests.
    int package_requests = 1;
    bool installed = false;
  };
  const std::vector<Case> cases = {
      {.name = "package at the limit", .package = fits, .installed = true},
      {.name = "package at the limit, chunked",
       .package = fits,
       .package_send = Send::chunked,
       .installed = true},
      {.name = "package over the limit", .package = over},
      {.name = "package over the limit, chunked", .package = over, .package_send = Send::chunked},
      {.name = "package stalls after its head", .package = fits, .package_send = Send::stalled},
      {.name = "feed over the limit", .package = fits, .feed_padding = 2048, .package_requests = 0},
      {.name = "feed over the limit, chunked",
       .package = fits,
       .feed_send = Send::chunked,
       .feed_padding = 2048,
       .package_requests = 0},
      {.name = "feed stalls after its head",
       .package = fits,
       .feed_send = Send::stalled,
       .package_requests = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ReleaseServer server;
    server.serve({.feed = feed_json("0.1.25", server.url("/murva"), key.sign(c.package)) +
                          std::string(c.feed_padding, ' '),
                  .package = c.package,
                  .feed_send = c.feed_send,
                  .package_send = c.package_send});
    AppHandle handle = app(server.url("/latest.json"), key.public_file_base64());
    // Managed on the handle after app, these limits replace whatever limits the task would
    // otherwise use: feed 2048 bytes, package 1024 bytes, stall 1 second.
    handle.manage(std::make_shared<murva::update::UpdateLimits>(
        murva::update::UpdateLimits{2048, 1024, std::chrono::seconds(1)}));

    murva::update_task(handle);

    EXPECT_EQ(server.package_requests(), c.package_requests);
    if (c.installed) {
      EXPECT_EQ(read_file(program_), c.package);
      EXPECT_EQ(exits(), std::vector<int>{0});
    } else {
      expect_untouched();
    }
  }
}

// The agent runs a queued TallyPrime command inside the exit gate; the update must not end the
// process inside one, nor let another one start.
TEST_F(UpdateTaskTest, HandOffWaitsUntilTheAgentIsBetweenCommands) {
  const TestKey key;
  const std::string package = "new program";
  ReleaseServer server;
  server.serve(
      {.feed = feed_json("0.2.0", server.url("/murva"),
                         key.sign(package, {.trusted_comment = "murva 0.2.0 linux-x86_64"})),
       .package = package});
  AppHandle handle = app(server.url("/latest.json"), key.public_file_base64());
  // Holding a gate entry stands in for the agent running a TallyPrime command.
  auto gate = std::make_shared<murva::platform::ExitGate>();
  handle.manage(gate);

  auto inside_command = gate->enter();
  std::thread task([handle] { murva::update_task(handle); });
  // Polls for up to 10 s (2000 times 5 ms) until the new program is on disk, so the hand-off stage
  // has been reached.
  for (int i = 0; i < 2000 && read_file(program_) != package; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(read_file(program_), package);
  // A successful enter releases its entry at the end of the condition; the loop stops once enter
  // fails, meaning the task has closed the gate to new commands.
  for (int i = 0; i < 2000 && gate->enter(); ++i) {  // until the task has closed the gate
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(gate->enter());
  // 200 ms with the entry still held: the task must not exit while a command is inside the gate.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(exits().empty());
  // Releasing the last entry lets the task finish and record exit status 0.
  inside_command.reset();
  task.join();
  EXPECT_EQ(exits(), std::vector<int>{0});
}

// Runs a program with stdin and stdout on /dev/null and waits for it; returns its exit code, or -1
// when the spawn fails or the program does not exit normally.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The real tool's files, read as the configuration and the feed carry them.
TEST_F(UpdateTaskTest, ReleaseSignedByTheMinisignToolInstallsAndItsOtherFormsAreRefused) {
  const fs::path tool = "/usr/bin/minisign";
  if (!fs::exists(tool)) GTEST_SKIP() << "minisign is not installed";
  const fs::path keys = folder_.string() + "-keys";
  fs::create_directory(keys);
  const std::string package = "new program from the release build";
  std::ofstream(keys / "murva", std::ios::binary) << package;
  // -W makes a key without a password, so no prompt can block the run with stdin on /dev/null.
  ASSERT_EQ(run_program({tool, "-G", "-W", "-p", keys / "key.pub", "-s", keys / "key.sec"}), 0);
  const std::string comment = "murva 0.1.25 linux-x86_64";
  // Three signatures of one file: a legacy one (-l), one with the tool's default trusted comment,
  // and a prehashed one carrying the expected "murva 0.1.25 linux-x86_64" comment.
  ASSERT_EQ(run_program({tool, "-S", "-l", "-s", keys / "key.sec", "-m", keys / "murva", "-t",
                         comment, "-x", keys / "legacy.minisig"}),
            0);
  ASSERT_EQ(run_program({tool, "-S", "-s", keys / "key.sec", "-m", keys / "murva", "-x",
                         keys / "default.minisig"}),
            0);
  ASSERT_EQ(run_program({tool, "-S", "-s", keys / "key.sec", "-m", keys / "murva", "-t", comment,
                         "-x", keys / "murva.minisig"}),
            0);
  // The whole public key file is base64-encoded as the configuration carries it; 152 characters
  // encode exactly 114 bytes.
  const std::string pubkey = base64(read_file(keys / "key.pub"));
  EXPECT_EQ(pubkey.size(), 152u);

  ReleaseServer server;
  // Both refused forms are served by the same server in turn; each must leave the program, folder
  // and exit log untouched.
  for (const char* refused : {"legacy.minisig", "default.minisig"}) {
    SCOPED_TRACE(refused);
    server.serve(
        {.feed = feed_json("0.1.25", server.url("/murva"), base64(read_file(keys / refused))),
         .package = package});
    murva::update_task(app(server.url("/latest.json"), pubkey));
    expect_untouched();
  }

  server.serve(
      {.feed = feed_json("0.1.25", server.url("/murva"), base64(read_file(keys / "murva.minisig"))),
       .package = package});
  // Only the prehashed signature with the matching trusted comment installs the package and ends
  // with exit status 0.
  murva::update_task(app(server.url("/latest.json"), pubkey));
  EXPECT_EQ(read_file(program_), package);
  EXPECT_EQ(exits(), std::vector<int>{0});
  fs::remove_all(keys);
}

}  // namespace
