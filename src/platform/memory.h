// Giving memory that was freed back to the system.
//
// The allocator keeps freed blocks for the process to reuse; blocks freed in the middle of its heap
// stay resident until something asks for them back. A caller that frees a large structure piece by
// piece while it builds another (a catalogue's records turning into their text) asks now and then,
// so that the two are never both whole in memory. Safe from any thread.
#pragma once

namespace kv::platform {

// Returns the whole free pages of every heap of the process to the system.
void return_freed_memory();

}  // namespace kv::platform
