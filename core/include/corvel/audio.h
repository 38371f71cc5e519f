// Voice recordings in the Audio studio.
#pragma once

#include <string>
#include <string_view>

#include "corvel/types.h"

namespace corvel::audio {

// The stem the export dialog offers for a recording: the source's stem and a suffix naming the
// feature. Defined with the export names of the other studios (image_export.cpp).
std::string default_export_name(std::string_view stem, const FeatureOptions& options);

}  // namespace corvel::audio
