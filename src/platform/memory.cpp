/*
 * Trims the heap through glibc.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace kv::platform {

// Zero requests no extra padding kept atop the heap.
void return_freed_memory() { ::malloc_trim(0); }

}  // namespace kv::platform
