/*
 * Opens a policy file by directory and name and reads it line by line; a file that did not open
 * reads as empty.
 */
#include "policy/policy_file.hpp"

namespace tarnwick {

std::string PolicyFile::path_of(const char* dir, const char* name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '/') path += '/';
    return path + name;
}

PolicyFile::PolicyFile(const char* dir, const char* name) : file_(std::fopen(path_of(dir, name).c_str(), "re")) {}

bool PolicyFile::read_line(char* buffer, int size) {
    return file_ && std::fgets(buffer, size, file_.get()) != nullptr;
}

}  // namespace tarnwick
