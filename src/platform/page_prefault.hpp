#pragma once
// Makes a freshly forked process's memory its own before it has work to do,
// so that the work meets no copy-on-write faults: every private writable
// page (the top of the stack among them) is copied now.
namespace tarnwick::platform {

// Best effort: mappings the kernel refuses are left as they are.
void prefault_own_pages();

}  // namespace tarnwick::platform
