#pragma once
// OpenDKIM's library header, for C++: the header is C and names C's
// boolean type, which is C++'s bool.
#define _Bool bool
#include <opendkim/dkim.h>
#undef _Bool
