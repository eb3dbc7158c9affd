#include "transport/answer.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "transport/gst.hpp"

namespace zelk::transport::webrtc {

namespace {

TransportError refused(std::string detail) {
  return TransportError::Webrtc{fmt::format("the answer does not match the offer: {}", detail)};
}

// The text as the stack would read it: the same parser, so that what is
// checked is what the stack gets.
gst::SdpMessage parse(std::string_view text) {
  // The parser reads up to a terminating zero, and refuses an empty text
  // with a critical warning; an SDP text holds no zero byte.
  if (text.empty() || text.find('\0') != std::string_view::npos) return nullptr;
  const std::string owned(text);
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(owned.c_str(), &raw) != GST_SDP_OK) {
    if (raw != nullptr) gst_sdp_message_free(raw);
    return nullptr;
  }
  return gst::SdpMessage(raw);
}

// The section's mid; nothing when it has none or more than one (the stack
// takes the last of several).
std::optional<std::string_view> mid_of(const GstSDPMedia* media) {
  std::optional<std::string_view> mid;
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (attribute == nullptr || attribute->key == nullptr || std::string_view(attribute->key) != "mid") continue;
    if (mid) return std::nullopt;
    mid = attribute->value != nullptr ? std::string_view(attribute->value) : std::string_view();
  }
  return mid;
}

std::string_view kind_of(const GstSDPMedia* media) {
  const gchar* kind = gst_sdp_media_get_media(media);
  return kind != nullptr ? std::string_view(kind) : std::string_view();
}

}  // namespace

Result<void, TransportError> check_answer(std::string_view offer_text, std::string_view answer_text) {
  const gst::SdpMessage offer = parse(offer_text);
  if (!offer) return fail(refused("the offer cannot be read"));
  const gst::SdpMessage answer = parse(answer_text);
  if (!answer) return fail(TransportError(TransportError::Webrtc{"could not parse the answer"}));
  const guint offered = gst_sdp_message_medias_len(offer.get());
  const guint answered = gst_sdp_message_medias_len(answer.get());
  if (answered != offered) {
    return fail(refused(fmt::format("it has {} media sections where the offer has {}", answered, offered)));
  }
  // Only the offer's values are written out: the answer's come from outside.
  for (guint i = 0; i < offered; ++i) {
    const GstSDPMedia* want = gst_sdp_message_get_media(offer.get(), i);
    const GstSDPMedia* got = gst_sdp_message_get_media(answer.get(), i);
    const std::string_view kind = kind_of(want);
    const std::optional<std::string_view> mid = mid_of(want);
    if (kind_of(got) != kind) {
      return fail(refused(fmt::format("media section {} is not the offered {}", i + 1, kind)));
    }
    if (!mid || mid_of(got) != mid) {
      return fail(refused(fmt::format("media section {} does not carry the offered mid \"{}\"", i + 1, mid.value_or(""))));
    }
  }
  return {};
}

}  // namespace zelk::transport::webrtc
