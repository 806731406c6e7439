#pragma once
#include <cstddef>

// Zeroed memory that a process shares with every child it forks afterwards
// (an anonymous shared mapping). Where the kernel gives none, private memory
// stands in: each process then sees only its own changes.
namespace tarnwick::platform {

class SharedPages {
public:
    explicit SharedPages(std::size_t bytes);
    ~SharedPages();
    SharedPages(const SharedPages&) = delete;
    SharedPages& operator=(const SharedPages&) = delete;

    void* data() const { return data_; }
    // Whether the children really share it.
    bool shared() const { return shared_; }

private:
    void* data_ = nullptr;
    std::size_t bytes_ = 0;
    bool shared_ = true;
};

}  // namespace tarnwick::platform
