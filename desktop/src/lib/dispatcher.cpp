/*
 * Routes each page invocation by name. tally_reachable and murva_set_session are answered at once
 * on the calling thread. The seven names in kAsyncCommands go to spawn_command, which runs their
 * body on a detached thread and answers through the responder. The three request commands first
 * take a place from the open-request bound; the place travels into the task and is dropped just
 * before the answer. Each body reads its arguments through ArgReader, and the request bodies check
 * the target address against the managed service address before calling the request, OAuth or
 * Tally function.
 */
#include "lib/dispatcher.hpp"

#include <functional>
#include <string_view>

#include "lib/api_commands.hpp"
#include "lib/args.hpp"
#include "lib/multipart.hpp"
#include "lib/open_requests.hpp"
#include "lib/service_address.hpp"
#include "oauth/google_oauth.hpp"
#include "platform/open_url.hpp"
#include "platform/threads.hpp"
#include "worker/session.hpp"
#include "worker/tally_commands.hpp"
#include "worker/tally_port.hpp"

namespace murva {

namespace {

using platform::Invocation;
using platform::Responder;
// A command's body: its arguments and the service's address.
using Body = std::function<Result<std::string>(const ArgReader&, const std::string&)>;

// A successful body's text is resolved as the page's JSON answer; a failure text is rejected as
// its error.
void answer(const Responder& responder, Result<std::string> result) {
  if (result) {
    responder.resolve(std::move(*result));
  } else {
    responder.reject(std::move(result.error()));
  }
}

// Every asynchronous command reads its arguments and runs on a thread of its own, holding its
// place among the open requests (when it needs one) until it has answered.
void spawn_command(Invocation& invocation, std::string service, Body body,
                   std::shared_ptr<void> place = nullptr) {
  // The task owns all it needs: the arguments are moved out of the invocation and the responder is
  // copied, so the invocation may go away once this returns. The reader built inside the task
  // refers to the captured args.
  auto task = [name = invocation.name, args = std::move(invocation.args),
               responder = invocation.responder, service = std::move(service),
               body = std::move(body), place = std::move(place)]() mutable {
    Result<std::string> result = body(ArgReader(args, name), service);
    place.reset();  // free before the page hears, so its next request finds the place
    answer(responder, std::move(result));
  };
  // If no thread starts, the body never runs and the page is refused at once instead of waiting
  // for an answer.
  if (!platform::spawn_detached(std::move(task), "request")) {
    invocation.responder.reject("failed to start a task for command " + invocation.name);
  }
}

// Reads arguments in the table's order; the first unreadable one ends the call.
#define MURVA_TRY(var, expr)                                  \
  auto var##_result = (expr);                                 \
  if (!var##_result) return unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

// The request commands carry the page's requests to the service and nowhere else; documents
// may also come from https addresses, without the page's credentials. Each redirect is held to
// the same rule as the first address.
#define MURVA_CHECK(expr) \
  if (auto checked = (expr); !checked) return unexpected(checked.error())

// Arguments are read before the address is checked, so a type error is reported ahead of a refused
// address.
Result<std::string> run_api_fetch(const ArgReader& a, const std::string& service) {
  MURVA_TRY(method, a.text("method"));
  MURVA_TRY(url, a.text("url"));
  MURVA_TRY(headers, a.headers("headers"));
  MURVA_TRY(body, a.optional_text("body"));
  MURVA_CHECK(check_service_url(url, service));
  return api_fetch({std::move(method), std::move(url), std::move(headers), std::move(body),
                    service_redirects(service)});
}

Result<std::string> run_api_fetch_binary(const ArgReader& a, const std::string& service) {
  MURVA_TRY(url, a.text("url"));
  MURVA_TRY(headers, a.headers("headers"));
  MURVA_CHECK(check_document_url(url, service));
  return api_fetch_binary(url, document_headers(url, service, std::move(headers)),
                          document_redirects(service));
}

// parts is taken untyped and read by read_multipart_parts. Its error is wrapped by a.error so that
// it names the parts key and the command like the other argument errors.
Result<std::string> run_api_multipart(const ArgReader& a, const std::string& service) {
  MURVA_TRY(method, a.text("method"));
  MURVA_TRY(url, a.text("url"));
  MURVA_TRY(headers, a.headers("headers"));
  MURVA_TRY(raw_parts, a.value("parts"));
  auto parts = read_multipart_parts(raw_parts);
  if (!parts) return unexpected(a.error("parts", parts.error()));
  MURVA_CHECK(check_service_url(url, service));
  return api_multipart({std::move(method), std::move(url), std::move(headers), std::move(*parts),
                        service_redirects(service)});
}

Result<std::string> run_google_oauth(const ArgReader& a, const std::string&) {
  MURVA_TRY(client_id, a.text("clientId"));
  MURVA_TRY(scopes, a.text("scopes"));
  return oauth::google_oauth(client_id, scopes, {.launch_browser = platform::open_in_web_browser});
}

// port defaults to worker::kTallyPort and timeoutSecs to 900 when absent or null. xml is required,
// so a missing xml fails even when port is valid.
Result<std::string> run_tally_dispatch(const ArgReader& a, const std::string&) {
  MURVA_TRY(port, a.u16_or("port", worker::kTallyPort));
  MURVA_TRY(xml, a.text("xml"));
  MURVA_TRY(timeout, a.u64_or("timeoutSecs", 900));
  return worker::tally_dispatch(port, xml, timeout);
}

Result<std::string> run_tally_list_companies(const ArgReader& a, const std::string&) {
  MURVA_TRY(port, a.u16_or("port", worker::kTallyPort));
  return worker::tally_list_companies(port);
}

Result<std::string> run_tally_companies_json(const ArgReader&, const std::string&) {
  return worker::tally_companies_json();
}

#undef MURVA_CHECK
#undef MURVA_TRY

// to_service marks a command that must hold a place among the open requests; it defaults to false.
struct AsyncCommand {
  std::string_view name;
  Result<std::string> (*body)(const ArgReader&, const std::string&);
  bool to_service = false;  // counts among the open requests
};

// The three request commands count against the open-request bound; OAuth and the Tally commands do
// not. dispatch_command stops at the first matching name, so a name listed twice would never reach
// its second entry.
constexpr AsyncCommand kAsyncCommands[] = {
    {"api_fetch", run_api_fetch, true},
    {"api_fetch_binary", run_api_fetch_binary, true},
    {"api_multipart", run_api_multipart, true},
    {"google_oauth", run_google_oauth},
    {"tally_dispatch", run_tally_dispatch},
    {"tally_list_companies", run_tally_list_companies},
    {"tally_companies_json", run_tally_companies_json},
};

// The bound the app manages, else the program's own.
std::shared_ptr<OpenRequests> open_requests(const platform::AppHandle& app) {
  // Created once, on the first call, with thread-safe static initialization. It is shared by each
  // app that manages no OpenRequests of its own.
  static const auto program = std::make_shared<OpenRequests>();
  auto managed = app.state<OpenRequests>();
  return managed ? managed : program;
}

}  // namespace

// Takes the invocation by value, so dispatch_command can move its arguments out without touching
// the framework's copy.
bool dispatch_command_entry(platform::AppHandle app, platform::Invocation invocation) {
  return dispatch_command(app, invocation);
}

bool dispatch_command(const platform::AppHandle& app, platform::Invocation& invocation) {
  const std::string& name = invocation.name;
  ArgReader args(invocation.args, name);

  // Answered on the caller's thread. An unreadable port is rejected with the argument error;
  // otherwise the page gets the JSON text true or false.
  if (name == "tally_reachable") {
    auto port = args.u16_or("port", worker::kTallyPort);
    if (!port) {
      invocation.responder.reject(port.error());
    } else {
      invocation.responder.resolve(worker::tally_port_open(*port) ? "true" : "false");
    }
    return true;
  }
  // Needs a managed SessionState. The session text is applied to it and the page gets JSON null.
  if (name == "murva_set_session") {
    auto state = app.state<worker::SessionState>();
    if (!state) {
      invocation.responder.reject(
          "state not managed for field `state` on command `murva_set_session`. You must call "
          "`.manage()` before using this command");
      return true;
    }
    auto session = args.text("session");
    if (!session) {
      invocation.responder.reject(session.error());
      return true;
    }
    worker::apply_session(*state, *session);
    invocation.responder.resolve("null");
    return true;
  }
  for (const AsyncCommand& command : kAsyncCommands) {
    if (name == command.name) {
      // Without a managed address no service is known, and no request goes out.
      auto service = app.state<ServiceAddress>();
      std::shared_ptr<void> place;
      if (command.to_service) {
        std::shared_ptr<OpenRequests> open = open_requests(app);
        // An empty place means the bound is full. The page is refused with the limit in the
        // message, and nothing is spawned.
        place = open->take();
        if (!place) {
          invocation.responder.reject("too many requests are open at once (" +
                                      std::to_string(open->limit()) +
                                      "); try again once one has answered");
          return true;
        }
      }
      // spawn_command moves the arguments out of invocation, so args above is not read after this
      // call.
      spawn_command(invocation, service ? service->url : std::string(), command.body,
                    std::move(place));
      return true;
    }
  }
  // Unknown names reach here untouched and unanswered.
  return false;
}

}  // namespace murva
