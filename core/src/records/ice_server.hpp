// One ICE server as the broker hands it out: carried to a viewer's interface
// in the pipe's events and turned into the peer connection's settings.
#pragma once

#include <string>
#include <vector>

namespace zelk::session {

struct IceServerJson {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  friend bool operator==(const IceServerJson&, const IceServerJson&) = default;
};

}  // namespace zelk::session
