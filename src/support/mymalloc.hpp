#pragma once
#include <cstddef>

namespace tarnwick {

// Checked memory of the support library. Every block carries a guard word and
// its length in front of the caller's bytes; new bytes are filled with 0xFF
// and released blocks are overwritten, so that use of freed or uninitialised
// memory shows. Misuse is a panic, exhaustion is fatal (see diag.hpp).
void* mymalloc(long length);
void* myrealloc(void* pointer, long length);
void myfree(void* pointer);
char* mystrdup(const char* text);
char* mystrndup(const char* text, long length);
void* mymemdup(const void* data, long length);

}  // namespace tarnwick
