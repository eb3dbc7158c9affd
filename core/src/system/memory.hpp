// How the process hands freed memory back to the system.
#pragma once

namespace zelk::system {

// From now on, blocks of a megabyte and more are mapped on their own and go
// back to the system when they are freed, and the allocator keeps little free
// memory for later. Otherwise a burst of large blocks (pipe lines near their
// limit, and the requests read from them) stays resident long after it was
// handled. Call before the process starts its threads.
void return_large_blocks_on_free();

// Hands what the allocator holds free, in every arena, back to the system.
// Freed memory stays with the arena of the thread that allocated it, which may
// never allocate that much again (a pool thread that made a large encoder).
// It walks the whole heap: call it off the engine's thread, after releasing
// something large.
void return_free_memory();

}  // namespace zelk::system
