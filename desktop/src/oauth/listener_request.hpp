// What the sign-in listener does with one request, apart from any socket. Every local user can
// learn the listener's port and hand it to a web page the user opens, so a request ends the
// sign-in only when it carries the state this sign-in sent to Google, and only a request for
// the listener's own address is answered at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace murva::oauth {

// Whether the text holds a whole request head (through the empty line after its headers).
bool request_head_complete(std::string_view text);

// The value of the head's Host header without the white space around it; absent when the head
// has none or more than one.
std::optional<std::string_view> host_header(std::string_view text);

enum class ListenerAction {
  kDrop,    // nothing was sent: closed unanswered
  kRefuse,  // for another host (a name that resolves here, a rebound address): refused
  kStart,   // a bare GET /: the redirect to the authorization URL
  kPass,    // anything else without this sign-in's state: a page that says nothing
  kFinish,  // the redirect back from Google, with this sign-in's state: ends the sign-in
};

struct ListenerDecision {
  ListenerAction action = ListenerAction::kPass;
  std::optional<std::string> code;  // with kFinish, as query_param reads them
  std::optional<std::string> error;
};

// `request` as read from one connection, `authority` the listener's "127.0.0.1:<port>",
// `state` the value the authorization URL carried.
ListenerDecision decide_listener_request(std::string_view request, std::string_view authority,
                                         std::string_view state);

}  // namespace murva::oauth
