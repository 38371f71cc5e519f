// The stem the export dialog offers in each studio: the source's stem and a suffix naming the feature.
// One table for all studios (image_export.cpp), so the names of the studios never drift apart.
#pragma once

#include <string>
#include <string_view>

#include "corvel/types.h"

namespace corvel {

namespace image {
// The Image and Video studios' names; options of the Audio studio get the Audio studio's name.
std::string default_export_name(std::string_view stem, const FeatureOptions& options);
}  // namespace image

namespace audio {
std::string default_export_name(std::string_view stem, const FeatureOptions& options);
}  // namespace audio

}  // namespace corvel
