#include "platform/shared_pages.hpp"

#include <cstring>
#include <new>
#include <sys/mman.h>

namespace tarnwick::platform {

SharedPages::SharedPages(std::size_t bytes) : bytes_(bytes) {
    data_ = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (data_ != MAP_FAILED) return;  // the kernel's pages come zeroed
    shared_ = false;
    data_ = ::operator new(bytes);
    std::memset(data_, 0, bytes);
}

SharedPages::~SharedPages() {
    if (shared_)
        munmap(data_, bytes_);
    else
        ::operator delete(data_);
}

}  // namespace tarnwick::platform
