#include "platform/page_prefault.hpp"

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/unique_file.hpp"

namespace tarnwick::platform {

namespace {

// Larger mappings are reservations (a sanitizer's shadow memory, a big
// buffer's address space), not pages the work will touch.
constexpr unsigned long largest_mapping_prefaulted = 8ul << 20;
// Of the stack only its top is in use: the pages a session reaches down to.
constexpr unsigned long stack_prefaulted = 64ul << 10;

// The end of the heap when start-up was done; 0 before.
unsigned long start_up_heap_end = 0;

// Kernel pages mapped into every process: nothing to fault in there.
bool is_kernel_area(const char* name) {
    return std::strcmp(name, "[vvar]") == 0 || std::strcmp(name, "[vdso]") == 0 ||
           std::strcmp(name, "[vsyscall]") == 0 || std::strcmp(name, "[vvar_vclock]") == 0;
}

// Only private writable pages: a write to one the parent shares costs a copy.
// Program text is left to the kernel's fault-around, which maps it in
// batches of shared pages; populating it would list every page as the
// process's own.
void populate(unsigned long start, unsigned long end, const char* permissions) {
    const bool readable = permissions[0] == 'r';
    const bool writable = permissions[1] == 'w';
    const bool is_private = permissions[3] == 'p';
    if (!readable || !writable || !is_private || end - start > largest_mapping_prefaulted) return;
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

}  // namespace

void mark_start_up_heap() {
    const auto page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
    start_up_heap_end = reinterpret_cast<unsigned long>(sbrk(0)) / page * page;
}

void prefault_own_pages() {
    UniqueFile maps(std::fopen("/proc/self/maps", "re"));
    if (!maps) return;
    char line[512];
    while (std::fgets(line, sizeof line, maps.get())) {
        unsigned long start = 0, end = 0;
        char permissions[5] = {};
        char name[256] = {};
        if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %255s", &start, &end, permissions, name) < 3) continue;
        if (is_kernel_area(name)) continue;
        if (std::strcmp(name, "[stack]") == 0 && end - start > stack_prefaulted) start = end - stack_prefaulted;
        if (std::strcmp(name, "[heap]") == 0 && start_up_heap_end > start) start = std::min(end, start_up_heap_end);
        populate(start, end, permissions);
    }
}

}  // namespace tarnwick::platform
