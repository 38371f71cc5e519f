// Whole-image passes (resizing, display copies, flattening, thumbnails, sharpening) split their rows
// over the machine's cores. They run after the model, which has the cores to itself while it runs, so
// one small fixed set of workers serves them all.
#pragma once

#include <cstddef>
#include <functional>

namespace corvel::row_bands {

// How many threads work on one pass: the shared workers and the calling thread (at least 1).
size_t threads();

// Splits [0, rows) into contiguous bands of at least `min_rows` rows (the last one may be shorter) and
// runs body(begin, end) once for each, on the shared workers and the calling thread; returns when every
// band is done. Bands run in any order and at the same time, so a body must write only its own rows.
// An exception thrown by a body (an allocation that failed) is thrown again here once all bands have
// stopped. Called from inside a band, the work runs on the calling thread alone.
void for_each_band(size_t rows, size_t min_rows, const std::function<void(size_t begin, size_t end)>& body);

}  // namespace corvel::row_bands
