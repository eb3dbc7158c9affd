// How many processors this process may run on.
#pragma once

namespace zelk::system {

// The processors the process may be scheduled on: on Linux its affinity mask
// (what taskset and cpusets leave it), on Windows the machine's count. At
// least 1.
unsigned usable_processors();

}  // namespace zelk::system
