// A stream that reads at most a given number of bytes of another stream: the body of an answer to a
// byte-range request (video seeking), or of a whole file whose size was fixed when it was opened.
#pragma once

#include <gio/gio.h>

#include <cstdint>

namespace corvel::shell {

// Takes ownership of `base`.
GInputStream* range_stream_new(GInputStream* base, uint64_t length);

}  // namespace corvel::shell
