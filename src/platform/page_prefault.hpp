#pragma once
// Makes a freshly forked process's memory its own before it has work to do,
// so that the work meets no page faults: every private writable page is
// copied now, every mapped file page is entered in the page tables.
namespace tarnwick::platform {

// Best effort: mappings the kernel refuses are left as they are.
void prefault_own_pages();

}  // namespace tarnwick::platform
