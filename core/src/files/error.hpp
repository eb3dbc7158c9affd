// The error of every file operation and why a path is refused; only the
// display texts leave the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace zelk::files {

enum class PathRefusal : std::uint8_t {
  NotFullPath,
  SystemFolder,
  OtherUser,
  NotFixedDrive,
  ReservedName,  // a device name, a stream, or a name Windows would alter
  PartFileName,  // the suffix of files still being received
};

std::string_view refusal_text(PathRefusal refusal);

// An I/O failure: its kind decides the text the viewer sees.
struct IoError {
  enum class Kind : std::uint8_t { NotFound, PermissionDenied, StorageFull, Other };
  Kind kind = Kind::Other;
  std::string text;  // for Other: the system's message with its code, or a plain text
  friend bool operator==(const IoError&, const IoError&) = default;

  static IoError from_errno(int err);
  static IoError other(std::string text) { return IoError{Kind::Other, std::move(text)}; }
  static IoError unexpected_eof() { return other("unexpected end of file"); }
};

class FilesError {
 public:
  struct NoUser { friend bool operator==(const NoUser&, const NoUser&) = default; };
  struct FilesKept { friend bool operator==(const FilesKept&, const FilesKept&) = default; };
  struct NotAllowed {
    PathRefusal refusal;
    friend bool operator==(const NotAllowed&, const NotAllowed&) = default;
  };
  struct NotAFile { friend bool operator==(const NotAFile&, const NotAFile&) = default; };
  struct NotAFolder { friend bool operator==(const NotAFolder&, const NotAFolder&) = default; };
  struct AlreadyThere { friend bool operator==(const AlreadyThere&, const AlreadyThere&) = default; };
  struct Changed { friend bool operator==(const Changed&, const Changed&) = default; };
  struct Mismatch { friend bool operator==(const Mismatch&, const Mismatch&) = default; };
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  struct Os {
    std::string text;  // the system error's text
    friend bool operator==(const Os&, const Os&) = default;
  };
  struct Dropped { friend bool operator==(const Dropped&, const Dropped&) = default; };
  // A limit of this host: too many open transfers, a chunk too long, a file
  // larger than the free space.
  struct Limit {
    std::string text;
    friend bool operator==(const Limit&, const Limit&) = default;
  };

  using Detail = std::variant<NoUser, FilesKept, NotAllowed, NotAFile, NotAFolder, AlreadyThere, Changed, Mismatch,
                              Io, Os, Dropped, Limit>;

  template <class V>
    requires std::is_constructible_v<Detail, V>
  FilesError(V v) : detail_(std::move(v)) {}  // NOLINT: each kind converts
  FilesError(PathRefusal refusal) : detail_(NotAllowed{refusal}) {}  // NOLINT
  FilesError(IoError io) : detail_(Io{std::move(io)}) {}            // NOLINT

  const Detail& detail() const { return detail_; }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(detail_);
  }
  std::string text() const;

  friend bool operator==(const FilesError&, const FilesError&) = default;

 private:
  Detail detail_;
};

std::string describe_error(const FilesError& error);

}  // namespace zelk::files
