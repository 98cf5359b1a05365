// Time of one agent cycle besides its 1.5 s pause: probe, heartbeat and 20 queued commands
// (each: next-command, TallyPrime call, result post) against fakes that answer at once. The
// anchor is the same three requests per command sent by bare libcurl (a new handle each, as
// the agent does), without reading, checking or building anything.
// Usage: agent_bench [rounds]   prints the table (see bench/table.js) and result rows
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "agent_fakes.hpp"
#include "common/curl.hpp"
#include "worker/agent.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using murva::worker::AgentLoopState;
using murva::worker::kMaxCommandsPerCycle;
using murva::worker::run_cycle;
using murva::worker::SessionState;

// CPU time of the calling thread: the agent's own work, apart from the fakes and from other
// programs competing for the machine.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Timing {
  double wall_ms;
  double cpu_ms;
};

// One request by bare libcurl; the answer is read and dropped.
void plain_request(const std::string& url, const char* body, const char* content_type) {
  murva::curl::Easy easy = murva::curl::make_easy();
  std::string answer;
  murva::curl::Slist headers;
  murva::curl::append(headers, std::string("Content-Type: ") + content_type);
  murva::curl::append(headers, "Authorization: Bearer tok");
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  if (body != nullptr) curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, murva::curl::write_to_string);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_perform(easy.get());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  bool private_net = agent_fakes::enter_private_network();

  agent_fakes::FakeService service;
  agent_fakes::FakeTally tally(
      agent_fakes::companies_reply(agent_fakes::company_xml("Acme Traders", "g-7")));
  if (!service.ok() || !tally.ok()) {
    std::fprintf(stderr, "agent_bench: cannot bind the fakes (is port 9000 taken?)\n");
    return 1;
  }
  service.with([&] {
    service.script.binding =
        R"({"bound":true,"company_id":7,"company_name":"Acme Traders","company_guid":"g-7"})";
    service.script.heartbeat = R"({"bound":true,"dispatch":true,"fence_token":11})";
  });
  auto app = murva::platform::AppHandle::headless(
      {[](const std::string&, const std::string&) {}, [](int) {}});
  SessionState state;
  murva::worker::apply_session(
      state, R"({"token":"tok","api_base":")" + service.base() + R"(","worker_id":"w-1"})");
  AgentLoopState loop;
  run_cycle(app, state, loop, service.base());  // learns the binding; not timed

  // Queues n commands of ids not queued before (the agent does not run an id twice) and forgets
  // the requests seen so far.
  int queued = 0;
  auto queue = [&](int commands) {
    service.with([&] {
      for (int i = 0; i < commands; ++i) {
        service.script.commands.push_back(
            agent_fakes::FakeService::command("c-" + std::to_string(queued++), "<ENVELOPE/>"));
      }
    });
    service.clear();
  };

  auto timed_cycle = [&](int commands) {
    queue(commands);
    tally.clear();
    double cpu_start = thread_cpu_ms();
    Clock::time_point start = Clock::now();
    run_cycle(app, state, loop, service.base());
    Timing t{std::chrono::duration<double, std::milli>(Clock::now() - start).count(),
             thread_cpu_ms() - cpu_start};
    if (service.requests("/api/desktop/command-result/").size() != static_cast<size_t>(commands)) {
      std::fprintf(stderr, "agent_bench: the cycle did not run %d commands\n", commands);
      std::exit(1);
    }
    if (tally.log().size() != static_cast<size_t>(commands) + 1) {  // and the probe
      std::fprintf(stderr, "agent_bench: TallyPrime did not get the %d commands\n", commands);
      std::exit(1);
    }
    return t;
  };

  // The anchor: the commands' three requests each, from the same queue of the same fakes.
  auto plain_commands = [&](int commands) {
    queue(commands);
    const std::string next =
        service.base() + "/api/desktop/next-command?worker_id=w-1&fence_token=11&company_id=7";
    Clock::time_point start = Clock::now();
    for (int i = 0; i < commands; ++i) {
      plain_request(next, nullptr, "application/json");
      plain_request("http://localhost:9000/", "<ENVELOPE/>", "text/xml");
      plain_request(service.base() + "/api/desktop/command-result/c-" + std::to_string(i),
                    R"({"company_id":7,"fence_token":11,"raw":"<R/>"})", "application/json");
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };

  std::vector<double> idle_wall, idle_cpu, busy_wall, busy_cpu, plain_wall;
  for (int r = 0; r < rounds; ++r) {
    Timing idle = timed_cycle(0);
    Timing busy = timed_cycle(kMaxCommandsPerCycle);
    plain_wall.push_back(plain_commands(kMaxCommandsPerCycle));
    idle_wall.push_back(idle.wall_ms);
    idle_cpu.push_back(idle.cpu_ms);
    busy_wall.push_back(busy.wall_ms);
    busy_cpu.push_back(busy.cpu_ms);
  }
  const double n = kMaxCommandsPerCycle;
  const double per_command = (median(busy_wall) - median(idle_wall)) / n;
  std::printf(
      "bench-row\tagent: time per queued command (cycle of 20, beyond the idle "
      "cycle)\t%.4f\tms\tbare libcurl, the same three requests\t%.4f\tvalue<2\n",
      per_command, median(plain_wall) / n);
  std::fprintf(stderr, "agent cycle, %d rounds, loopback fakes%s; medians, ms\n", rounds,
               private_net ? " (private network namespace)" : "");
  std::fprintf(stderr, "%-44s %10s %10s\n", "", "wall", "agent CPU");
  std::fprintf(stderr, "%-44s %10.3f %10.3f\n", "cycle without commands (probe + heartbeat)",
               median(idle_wall), median(idle_cpu));
  std::fprintf(stderr, "%-44s %10.3f %10.3f\n", "cycle with 20 commands", median(busy_wall),
               median(busy_cpu));
  std::fprintf(stderr, "%-44s %10.3f %10.3f   (goal < 2 ms)\n", "per command (cycle / 20)",
               median(busy_wall) / n, median(busy_cpu) / n);
  std::fprintf(stderr, "%-44s %10.3f %10.3f\n", "per command (beyond the idle cycle)",
               (median(busy_wall) - median(idle_wall)) / n,
               (median(busy_cpu) - median(idle_cpu)) / n);
  return 0;
}
