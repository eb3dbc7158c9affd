// One request of every command and query with its exact written line, shared
// by the tests of the readers and of both writers.
#pragma once

#include <string>
#include <vector>

#include "pipe/request.hpp"

namespace zelk::session::testing {

// A name that becomes the test name, a factory that builds the request, and the exact line text
// without its line feed.
struct RequestSample {
  const char* name;
  // A plain function pointer: the captureless lambdas convert to it, and each call builds a new
  // Request, so the static table holds no requests itself.
  Request (*make)();
  const char* text;
};

// Helpers that wrap a command, or an id-tagged query, as a Request.
inline Request as_command(Command c) { return Request(std::move(c)); }
inline Request as_query(std::uint64_t id, Query q) { return Request(QueryRequest{id, std::move(q)}); }

// Built once on the first call. Commands and queries without data are written as bare strings;
// those with data become an object keyed by the variant name. Field names are camelCase except
// SetUnattended's ask_anyway. Non-ASCII bytes pass through unescaped, while quotes, backslashes
// and control bytes are escaped. Journal uses the largest uint64 for both its id and its limit.
inline const std::vector<RequestSample>& request_samples() {
  static const std::vector<RequestSample> samples = {
      {"Connect", [] { return as_command(command::Connect{"123456789", "sha-256 AB:CD"}); },
       R"({"Command":{"Connect":{"id":"123456789","fingerprint":"sha-256 AB:CD"}}})"},
      {"Decide", [] { return as_command(command::Decide{true, Grants{true, false, true, false}}); },
       R"({"Command":{"Decide":{"accept":true,"grants":{"input":true,"clipboard":false,"audio":true,"files":false}}}})"},
      {"Allow", [] { return as_command(command::Allow{Grants{false, true, false, true}}); },
       R"({"Command":{"Allow":{"input":false,"clipboard":true,"audio":false,"files":true}}})"},
      {"Unlock", [] { return as_command(command::Unlock{SecretBuffer("p\"w\\\n\x01")}); },
       R"({"Command":{"Unlock":{"password":"p\"w\\\n\u0001"}}})"},
      {"SetUnattended", [] { return as_command(command::SetUnattended{SecretBuffer("s\xC3\xA9same"), true}); },
       "{\"Command\":{\"SetUnattended\":{\"password\":\"s\xC3\xA9same\",\"ask_anyway\":true}}}"},
      {"AskAnyway", [] { return as_command(command::AskAnyway{true}); }, R"({"Command":{"AskAnyway":true}})"},
      {"ClearUnattended", [] { return as_command(command::ClearUnattended{}); }, R"({"Command":"ClearUnattended"})"},
      {"Answer", [] { return as_command(command::Answer{"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}); },
       R"({"Command":{"Answer":{"sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n"}}})"},
      {"End", [] { return as_command(command::End{}); }, R"({"Command":"End"})"},
      {"Closed", [] { return as_command(command::Closed{}); }, R"({"Command":"Closed"})"},
      {"SetLockOnEnd", [] { return as_command(command::SetLockOnEnd{false}); }, R"({"Command":{"SetLockOnEnd":false}})"},
      {"SetReportCrashes", [] { return as_command(command::SetReportCrashes{true}); },
       R"({"Command":{"SetReportCrashes":true}})"},
      {"Push", [] { return as_command(command::Push{{"C:\\Users\\a\\b.txt", "D:\\x y"}}); },
       R"({"Command":{"Push":{"paths":["C:\\Users\\a\\b.txt","D:\\x y"]}}})"},
      {"PushNothing", [] { return as_command(command::Push{}); }, R"({"Command":{"Push":{"paths":[]}}})"},
      {"Chat", [] { return as_command(command::Chat{"hello \xE2\x82\xAC"}); },
       "{\"Command\":{\"Chat\":{\"text\":\"hello \xE2\x82\xAC\"}}}"},
      {"CallOffer", [] { return as_command(command::Call{CallOffer{3, "v=0", true}}); },
       R"({"Command":{"Call":{"call":"offer","id":3,"sdp":"v=0","video":true}}})"},
      {"CallEnd", [] { return as_command(command::Call{CallEnd{4, CallEndReason::Declined}}); },
       R"({"Command":{"Call":{"call":"end","id":4,"why":"declined"}}})"},
      {"CallIce", [] { return as_command(command::CallIce{}); }, R"({"Command":"CallIce"})"},
      {"Presence", [] { return as_query(1, query::Presence{}); }, R"({"Query":{"id":1,"query":"Presence"}})"},
      {"Snapshot", [] { return as_query(7, query::Snapshot{}); }, R"({"Query":{"id":7,"query":"Snapshot"}})"},
      {"Unattended", [] { return as_query(0, query::Unattended{}); }, R"({"Query":{"id":0,"query":"Unattended"}})"},
      {"Identity", [] { return as_query(3, query::Identity{}); }, R"({"Query":{"id":3,"query":"Identity"}})"},
      {"Pins", [] { return as_query(4, query::Pins{}); }, R"({"Query":{"id":4,"query":"Pins"}})"},
      {"ForgetPin", [] { return as_query(5, query::ForgetPin{"987654321"}); },
       R"({"Query":{"id":5,"query":{"ForgetPin":{"id":"987654321"}}}})"},
      {"Journal", [] { return as_query(18446744073709551615u, query::Journal{18446744073709551615u}); },
       R"({"Query":{"id":18446744073709551615,"query":{"Journal":{"limit":18446744073709551615}}}})"},
      {"Settings", [] { return as_query(8, query::Settings{}); }, R"({"Query":{"id":8,"query":"Settings"}})"},
      {"Report", [] { return as_query(9, query::Report{"111", "spam \"calls\""}); },
       R"({"Query":{"id":9,"query":{"Report":{"id":"111","reason":"spam \"calls\""}}}})"},
  };
  // The vector has static storage, so the returned reference stays valid for the rest of the
  // program.
  return samples;
}

}  // namespace zelk::session::testing
