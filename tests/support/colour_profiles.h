// Colour profiles made with lcms2 at test time, for the images that embed one.
#pragma once

#include <lcms2.h>

#include <cstdint>
#include <vector>

#include "support/pixels.h"

namespace corvel::test {

// The bytes of a profile, which is closed.
inline std::vector<uint8_t> saved_profile(cmsHPROFILE p) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<uint8_t> out(size);
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  return out;
}

// sRGB primaries and white with a straight (gamma 1.0) response: mid grey 128 stored linearly is
// 188 in sRGB (1.055 * (128/255)^(1/2.4) - 0.055 = 0.7367). `padding` incompressible bytes in a
// private tag make the profile (and its chunk) large.
inline std::vector<uint8_t> linear_profile(size_t padding = 0) {
  cmsCIExyY d65;
  cmsWhitePointFromTemp(&d65, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE p = cmsCreateRGBProfile(&d65, &primaries, curves);
  cmsFreeToneCurve(linear);
  if (padding) {
    const std::vector<uint8_t> filler = noise_bytes(padding, 9);
    cmsWriteRawTag(p, static_cast<cmsTagSignature>(0x7A7A7A7A), filler.data(),
                   static_cast<cmsUInt32Number>(filler.size()));
  }
  return saved_profile(p);
}

inline std::vector<uint8_t> grey_profile() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  cmsFreeToneCurve(curve);
  return saved_profile(p);
}

}  // namespace corvel::test
