// The rules of the view table that the hosted-session task keeps for its
// extra views: answers go once to a view that waits for one, a view opened
// again under its id replaces the old one, and only views whose task still
// runs count against the cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "engine/hosted.hpp"

namespace zelk::session {

using ViewTable = std::map<std::uint32_t, ViewEntry>;

// Whether view `view` may open while at most `limit` views may be open at
// once. A view whose task has ended does not count, nor the view a new one of
// the same id would replace.
bool view_has_room(const ViewTable& views, std::uint32_t view, std::size_t limit);
// Enters a started view. An entry of the same id is replaced: its task is
// aborted and its answer slot closed.
void insert_view(ViewTable& views, std::uint32_t view, ViewEntry entry);
// Hands `sdp` to the view's task when the view is known and got no answer
// yet; false when it was dropped.
bool deliver_to_view(ViewTable& views, std::uint32_t view, std::string sdp);
// Views whose task still runs.
std::size_t open_view_count(const ViewTable& views);

}  // namespace zelk::session
