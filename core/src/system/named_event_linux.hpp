// The Linux stand-in for named events: a FIFO per event in a folder only the
// creating account may enter ("/run/zelk-remote/events", which only root can make).
//
// Setting writes one byte with a non-blocking open: with no reader (no
// creator holding the event) the open fails with ENXIO, reported as ENOENT,
// the "not found" of a missing object. Waiting reads all bytes at once, so
// settings that meet no waiter merge into one, as with an event.
// "Global\Name" and "Name" both map to "<folder>/Name". A role whose pipe
// folder is moved (ZELK_PIPE_DIR) passes "<that folder>/events" in with a
// `ScopedObjectDir`.
#pragma once

#include <filesystem>
#include <optional>

namespace zelk::system::named_event {

// The folder that holds the events of this process.
std::filesystem::path object_dir();

// Points this process's named events at another folder while it lives, so
// that tests, and a second, separate service, never touch the machine's.
// Owned by the test or role that makes it; one at a time.
class ScopedObjectDir {
 public:
  explicit ScopedObjectDir(std::filesystem::path dir);
  ~ScopedObjectDir();
  ScopedObjectDir(const ScopedObjectDir&) = delete;
  ScopedObjectDir& operator=(const ScopedObjectDir&) = delete;

 private:
  std::optional<std::filesystem::path> previous_;
};

}  // namespace zelk::system::named_event
