// The Windows build has no HTTP client yet (libcurl is not built for it):
// every request fails with a text that says so, and callers handle it as any
// other failed request.
#include "http/client.hpp"

namespace zelk::http {

Result<int> post_json(std::string_view /*url*/, std::string_view /*body*/, const RequestOptions& /*options*/) {
  return fail(Error("HTTP requests are not available in this Windows build yet"));
}

}  // namespace zelk::http
