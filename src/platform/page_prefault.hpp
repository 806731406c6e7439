#pragma once
// Makes a freshly forked process's memory its own before it has work to do,
// so that the work meets no copy-on-write faults: every private writable
// page (the top of the stack among them) is copied now.
namespace tarnwick::platform {

// Best effort: mappings the kernel refuses are left as they are.
void prefault_own_pages();

// The daemon, once start-up is done: the heap up to here holds what start-up
// built (the TLS library's tables above all: most of the heap when TLS is
// on), which sessions read and seldom write. A spare leaves that part shared
// and makes only the rest of the heap its own.
void mark_start_up_heap();

}  // namespace tarnwick::platform
