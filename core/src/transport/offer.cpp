/*
 * Adjusts the SDP offer that webrtcbin produces, reads what the viewer's answer negotiated, and
 * turns the broker's ICE server list into webrtcbin settings. All of it is plain string work on
 * views and copies, with no state shared between calls. `rewrite_offer` splits the offer into
 * lines and replaces each fingerprint line. It renames stack track names to their ids and orders
 * the feedback lines of every section. `read_answer_media` reads the answer in one pass, then
 * applies the bundle rule per section. `ice_settings` checks every URL's shape and sorts it into
 * STUN or TURN.
 */
#include "transport/offer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>

#include <fmt/format.h>

namespace zelk::transport::webrtc {

namespace {

// Ids in the order the extensions are registered; all go with video only.
// The transport-wide sequence number is left out with the transport-wide
// feedback (see vp9_capability): a viewer that can number packets that way
// estimates bandwidth without REMB.
constexpr std::array<OfferedExtension, 4> kExtensions = {{
    {1, kPlayoutDelayUri, true, false},
    {2, "urn:ietf:params:rtp-hdrext:sdes:mid", true, false},
    {3, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id", true, false},
    {4, "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id", true, false},
}};

constexpr std::string_view kFingerprintLine = "a=fingerprint:";
constexpr std::string_view kRtcpFbLine = "a=rtcp-fb:";

// Splits at '\n' and drops one trailing '\r', so CRLF and LF text read alike. A final newline adds
// no empty last line: "a\r\nb\r\n" gives {"a", "b"}. An empty line in the middle is kept.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// With no space `find` gives npos and `substr` clamps, so the whole text is the word.
std::string_view first_word(std::string_view text) { return text.substr(0, text.find(' ')); }

// Runs of spaces give no empty words. For "a  b", the second space is found at 0 and is only
// skipped, so the result is {"a", "b"}.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    if (space != 0) words.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return words;
}

// Replaces `from` with `to` wherever `from` stands as a whole word.
void replace_word(std::string& line, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = line.find(from, pos)) != std::string::npos) {
    const std::size_t end = pos + from.size();
    // A word may follow a ':' so that a name right after an attribute's colon, as in
    // "a=msid:NAME", also matches. It must end at a space or at the line's end, so "video0" does
    // not match inside "video01".
    const bool starts = pos == 0 || line[pos - 1] == ' ' || line[pos - 1] == ':';
    const bool ends = end == line.size() || line[end] == ' ';
    if (starts && ends) {
      line.replace(pos, from.size(), to);
      // Scanning resumes after the replacement, so a `to` that contains `from` is not replaced
      // again.
      pos += to.size();
    } else {
      pos = end;
    }
  }
}

// Where a feedback line goes among those of its payload type.
int feedback_rank(std::string_view value) {
  // Unknown values all rank 4 and, since the sort is stable, keep their order after the known
  // ones.
  if (value == "goog-remb") return 0;
  if (value == "nack") return 1;
  if (value == "nack pli") return 2;
  if (value == "transport-cc") return 3;
  return 4;
}

// Puts the "a=rtcp-fb:" lines of lines[begin, end) in order: payload types in
// the order they first appear, each one's feedback by rank. The lines keep
// their places among the other lines.
void order_feedback(std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
  // `places` keeps the slots the feedback lines held, and the sorted lines are written back into
  // the same slots. For "96 nack pli", "96 goog-remb", "97 nack" the result is "96 goog-remb", "96
  // nack pli", "97 nack".
  std::vector<std::size_t> places;
  std::vector<std::string> feedback;
  std::vector<std::string> payload_order;
  for (std::size_t i = begin; i < end; ++i) {
    if (!lines[i].starts_with(kRtcpFbLine)) continue;
    places.push_back(i);
    feedback.push_back(lines[i]);
    std::string pt(first_word(std::string_view(lines[i]).substr(kRtcpFbLine.size())));
    if (std::find(payload_order.begin(), payload_order.end(), pt) == payload_order.end())
      payload_order.push_back(std::move(pt));
  }
  auto key = [&](const std::string& line) {
    const std::string_view rest = std::string_view(line).substr(kRtcpFbLine.size());
    const std::string_view pt = first_word(rest);
    // A line with only a payload type gets an empty value and so rank 4.
    const std::string_view value = pt.size() < rest.size() ? rest.substr(pt.size() + 1) : std::string_view{};
    // The payload type is always found, since `payload_order` was built from these same lines.
    const auto where = std::find(payload_order.begin(), payload_order.end(), pt) - payload_order.begin();
    return std::pair{where, feedback_rank(value)};
  };
  std::stable_sort(feedback.begin(), feedback.end(),
                   [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  for (std::size_t i = 0; i < places.size(); ++i) lines[places[i]] = std::move(feedback[i]);
}

std::optional<unsigned> parse_number(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Rejects empty text, any trailing character and values too large for `unsigned`, so "12a" and
  // "" give nothing.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Only ASCII letters are folded; other bytes pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "host", "host:port", "[v6]" or "[v6]:port" with a port from 1 to 65535.
bool valid_host_port(std::string_view text) {
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    // "[]" is refused, but what stands between the brackets is not checked.
    if (close == std::string_view::npos || close == 1) return false;
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // The split is at the first colon, so "a:b:c" leaves the port "b:c", which fails to parse.
    const std::size_t colon = text.find(':');
    const std::string_view host = text.substr(0, colon);
    if (host.empty() || host.find_first_of("/@ ") != std::string_view::npos) return false;
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  if (port.empty()) return true;
  const auto number = parse_number(port);
  // "host:0" and "host:65536" are refused; "host:3478" passes.
  return number && *number >= 1 && *number <= 65535;
}

TransportError invalid_url(std::string_view url) {
  return TransportError::Webrtc{fmt::format("invalid ICE server URL: {}", url)};
}

}  // namespace

std::span<const OfferedExtension> offered_extensions() { return kExtensions; }

// Puts a ':' between every pair of characters: "ab12cd" gives "sha-256 ab:12:cd".
std::string sdp_fingerprint_value(std::string_view normalized) {
  std::string out = "sha-256 ";
  for (std::size_t i = 0; i < normalized.size(); i += 2) {
    if (i > 0) out += ':';
    out += normalized.substr(i, 2);
  }
  return out;
}

std::string rewrite_offer(std::string_view sdp, std::string_view fingerprint,
                          std::span<const TrackRename> renames) {
  std::vector<std::string> lines;
  for (const std::string_view line : split_lines(sdp)) lines.emplace_back(line);

  // webrtcbin hashes the whole PEM it was given, private key included, so its
  // own fingerprint line never matches the certificate the viewer receives.
  const std::string fingerprint_line = fmt::format("{}{}", kFingerprintLine, sdp_fingerprint_value(fingerprint));
  // Section 0 is the session part before the first m-line, and it is ordered like any other
  // section.
  std::size_t section = 0;
  // The loop runs one step past the end so that the last section is ordered too.
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    if (i == lines.size() || lines[i].starts_with("m=")) {
      // Each section is ordered only when the next m-line or the end is reached, after its lines
      // have been rewritten.
      order_feedback(lines, section, i);
      section = i;
      if (i == lines.size()) break;
    }
    std::string& line = lines[i];
    if (line.starts_with(kFingerprintLine)) line = fingerprint_line;
    for (const TrackRename& rename : renames) replace_word(line, rename.stack_name, rename.id);
  }

  std::string out;
  for (const std::string& line : lines) {
    out += line;
    // Every line, the last included, ends in CRLF, whatever endings the offer had.
    out += "\r\n";
  }
  return out;
}

std::vector<AnswerMedia> read_answer_media(std::string_view sdp) {
  // A port of 0 rejects an m-line unless the line rides on the bundle's
  // transport; its payload type is only known once the section is read.
  struct Section {
    AnswerMedia media;
    bool port_zero = false;
    std::string mid;
    std::optional<std::uint8_t> first_format;
  };
  std::vector<Section> sections;
  std::vector<std::string_view> bundle;
  for (const std::string_view line : split_lines(sdp)) {
    if (line.starts_with("m=")) {
      // m=<kind> <port> <proto> <format> ...
      const std::vector<std::string_view> words = split_words(line.substr(2));
      Section section;
      if (!words.empty()) section.media.kind = std::string(words[0]);
      // "0" and "0/2" both count as port zero.
      section.port_zero = words.size() > 1 && words[1].substr(0, words[1].find('/')) == "0";
      const auto pt = words.size() > 3 ? parse_number(words[3]) : std::nullopt;
      // A first format that is not a number or is above 127 leaves the payload type unknown.
      if (pt && *pt <= 127) section.first_format = static_cast<std::uint8_t>(*pt);
      sections.push_back(std::move(section));
      continue;
    }
    // Before the first m-line only BUNDLE groups are read; 15 is the length of "a=group:BUNDLE ".
    if (sections.empty()) {
      if (line.starts_with("a=group:BUNDLE ")) {
        const std::vector<std::string_view> mids = split_words(line.substr(15));
        bundle.insert(bundle.end(), mids.begin(), mids.end());
      }
      continue;
    }
    if (line.starts_with("a=mid:")) sections.back().mid = std::string(line.substr(6));
    if (!line.starts_with("a=extmap:")) continue;
    // a=extmap:<id>[/<direction>] <uri> [<attributes>]
    const std::vector<std::string_view> words = split_words(line.substr(9));
    if (words.size() < 2) continue;
    const std::string_view id_text = words[0].substr(0, words[0].find('/'));
    const std::string_view uri = words[1];
    const auto id = parse_number(id_text);
    // Ids outside 1 to 14 are skipped, and so are extension lines with fewer than two words.
    if (!id || *id < 1 || *id > 14) continue;  // only the one-byte form is written
    RtpExtensionIds& ids = sections.back().media.extensions;
    if (uri == kPlayoutDelayUri) ids.playout_delay = static_cast<std::uint8_t>(*id);
    if (uri == kTransportWideCcUri) ids.transport_cc = static_cast<std::uint8_t>(*id);
  }
  std::vector<AnswerMedia> media;
  for (Section& section : sections) {
    const bool bundled = std::find(bundle.begin(), bundle.end(), section.mid) != bundle.end();
    // A section with port 0 gets its first format only when its mid is in a bundle group. "m=video
    // 0 ... 96" with mid "1" gets 96 under "BUNDLE 0 1", and no payload type otherwise.
    if (!section.port_zero || bundled) section.media.payload_type = section.first_format;
    media.push_back(std::move(section.media));
  }
  return media;
}

// Keeps the unreserved characters and writes every other byte as %XX in uppercase hex. "a:b"
// becomes "a%3Ab", so a ':' in the user or password cannot be mistaken for the split.
std::string percent_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

Result<IceSettings, TransportError> ice_settings(std::span<const session::IceServerJson> servers, bool relay_only) {
  IceSettings settings;
  for (const session::IceServerJson& server : servers) {
    for (const std::string& url : server.urls) {
      const std::size_t colon = url.find(':');
      if (colon == std::string::npos) return fail(invalid_url(url));
      // The scheme is compared without regard to case, so "TURN:" reads as "turn:".
      const std::string scheme = lower(std::string_view(url).substr(0, colon));
      const std::string_view rest = std::string_view(url).substr(colon + 1);
      const std::size_t question = rest.find('?');
      // Only the part before '?' is checked as host and port.
      const std::string_view host_port = rest.substr(0, question);
      if (!valid_host_port(host_port)) return fail(invalid_url(url));
      if (scheme == "stun" || scheme == "stuns") {
        // A broker may add a transport query to a STUN URL; STUN has none.
        if (scheme == "stun" && !settings.stun_server) {
          settings.stun_server = fmt::format("stun://{}", host_port);
        } else {
          settings.unused_stun.push_back(url);
        }
      } else if (scheme == "turn" || scheme == "turns") {
        // webrtcbin splits user from password at the first ':' and unescapes both.
        std::string turn = fmt::format("{}://{}:{}@{}", scheme, percent_escape(server.username),
                                       percent_escape(server.credential), host_port);
        // A TURN URL keeps its query, such as "?transport=tcp", after the host and port.
        if (question != std::string_view::npos) turn += rest.substr(question);
        settings.turn_servers.push_back(std::move(turn));
      } else {
        // One URL with another scheme fails the whole list.
        return fail(invalid_url(url));
      }
    }
  }
  // Relay-only needs at least one TURN server.
  if (relay_only && settings.turn_servers.empty()) {
    return fail(TransportError(TransportError::Webrtc{std::string(kRelayWithoutTurn)}));
  }
  return settings;
}

}  // namespace zelk::transport::webrtc
