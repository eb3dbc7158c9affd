// The desktop application's side of the request lines: what its pipe client
// writes for each request it sends to the engine.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "json/errors.hpp"
#include "pipe/request.hpp"

namespace zelk::backend {

// Appends {"<variant>":true} or {"<variant>":false} to `line`, in which the
// caller has already written {"Command": and to which it then adds the
// request's closing brace. For AskAnyway, SetLockOnEnd and SetReportCrashes.
void write_flag_command(std::string& line, std::string_view variant, bool value);

// Appends the compact text of one request line, without its line feed
// (`ipc::write_line` adds that and sends the line in one write). A text that
// is not valid UTF-8 (a Push path among them) fails with the JSON writer's
// error and leaves `line` as it was, so nothing of that line can be sent.
// Room for a password is reserved up front, so that no copy of it is left in
// a smaller buffer given up while growing; the caller wipes `line` after use.
Result<void, json::Error> write_request(std::string& line, const session::Request& request);

}  // namespace zelk::backend
