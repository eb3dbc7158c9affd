// Private to the transport module: the GStreamer headers and small owners for
// GLib and GStreamer references. No header outside core/src/transport/*.cpp
// includes this file.
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API  // the webrtc library's headers warn without it
#endif

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string>
#include <utility>

namespace zelk::transport::webrtc::gst {

// Calls gst_init once per process, and registers the plugins that are linked
// into the program (on Windows: GStreamer is linked statically).
void ensure_init();
void register_static_plugins();

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

// One reference to a GObject (GstObject included).
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

template <class T>
Ref<T> adopt(T* p) {
  return Ref<T>(p);
}
template <class T>
Ref<T> retain(T* p) {
  if (p) g_object_ref(p);
  return Ref<T>(p);
}

struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};
using Caps = std::unique_ptr<GstCaps, CapsUnref>;

struct StructureFree {
  void operator()(GstStructure* s) const {
    if (s) gst_structure_free(s);
  }
};
using Structure = std::unique_ptr<GstStructure, StructureFree>;

struct ErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using CharPtr = std::unique_ptr<gchar, GFree>;

struct SdpFree {
  void operator()(GstSDPMessage* m) const {
    if (m) gst_sdp_message_free(m);
  }
};
using SdpMessage = std::unique_ptr<GstSDPMessage, SdpFree>;

struct DescriptionFree {
  void operator()(GstWebRTCSessionDescription* d) const {
    if (d) gst_webrtc_session_description_free(d);
  }
};
using Description = std::unique_ptr<GstWebRTCSessionDescription, DescriptionFree>;

// Connects `callback` with a heap copy of `context` that lives as long as the
// connection (freed by GLib when the handler goes, with its object).
template <class Context>
gulong connect(gpointer instance, const char* signal, GCallback callback, Context context) {
  return g_signal_connect_data(
      instance, signal, callback, new Context(std::move(context)),
      [](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, GConnectFlags{});
}

}  // namespace zelk::transport::webrtc::gst
