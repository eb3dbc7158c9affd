#include "transport/teardown.hpp"

#include <cstring>

#include "logging/log.hpp"

namespace zelk::transport::webrtc::gst {
namespace {

constexpr std::string_view kTarget = "zelk_remote_core::transport::webrtc";

// Calls `visit` with each object `it` yields, then frees the iterator.
template <class T, class Visit>
void each_item(GstIterator* it, Visit visit) {
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        visit(static_cast<T*>(g_value_get_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC: gst_iterator_resync(it); break;  // a repeat does no harm
      case GST_ITERATOR_ERROR:
      case GST_ITERATOR_DONE: done = true; break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

bool made_by(GstElement* element, const char* factory_name) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr && std::strcmp(GST_OBJECT_NAME(factory), factory_name) == 0;
}

}  // namespace

void release_blocked_sends(GstElement* pipeline) {
  each_item<GstElement>(gst_bin_iterate_recurse(GST_BIN(pipeline)), [](GstElement* element) {
    if (!made_by(element, "sctpenc")) return;
    // The encoder's own flushing mark is what its send loop watches; the
    // pad's deactivation in a state change does not set it.
    each_item<GstPad>(gst_element_iterate_sink_pads(element),
                      [](GstPad* pad) { gst_pad_send_event(pad, gst_event_new_flush_start()); });
  });
}

void release_relay_allocations(GObject* nice_agent, std::chrono::milliseconds limit) {
  const NiceCloseAsync close = nice_close_async();
  if (nice_agent == nullptr || close == nullptr) {
    log::debug(kTarget, "relay allocations left to expire: the ICE agent cannot be closed");
    return;
  }
  // The agent answers in the main context that is this thread's default when
  // it is asked: one of this thread's own, run here until the answer or the
  // limit. An answer after the limit is never dispatched (nothing runs that
  // context again), so the record it would write stays allocated.
  struct Wait {
    bool answered = false;
    bool timed_out = false;
  };
  auto* wait = new Wait;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GSource* limit_source = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      limit_source,
      [](gpointer data) -> gboolean {
        static_cast<Wait*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      wait, nullptr);
  g_source_attach(limit_source, context);
  close(nice_agent, [](GObject*, GAsyncResult*, gpointer data) { static_cast<Wait*>(data)->answered = true; }, wait);
  while (!wait->answered && !wait->timed_out) g_main_context_iteration(context, TRUE);
  g_source_destroy(limit_source);
  g_source_unref(limit_source);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (wait->answered) {
    delete wait;
    return;
  }
  log::debug(kTarget, "the relay did not confirm the release of its allocations in time",
             {log::value("ms", limit.count())});
}

void tear_down(GstElement* pipeline, GObject* nice_agent) {
  release_blocked_sends(pipeline);
  release_relay_allocations(nice_agent, kRelayReleaseLimit);
  gst_element_set_state(pipeline, GST_STATE_NULL);
}

}  // namespace zelk::transport::webrtc::gst
