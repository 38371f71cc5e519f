// In-process stand-ins for the image models, for the tiled and whole-frame runs: they take the planar
// float input of a square tile or padded frame and answer like the ONNX stand-ins would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace corvel::test {

// Nearest-neighbour upscale of a planar 3 x h x w float image by `s`.
inline std::vector<float> nn_planar(std::span<const float> in, uint32_t w, uint32_t h, uint32_t s) {
  const size_t ow = size_t{w} * s, oh = size_t{h} * s;
  std::vector<float> out(3 * ow * oh);
  for (size_t c = 0; c < 3; ++c)
    for (size_t y = 0; y < oh; ++y) {
      const float* src = in.data() + (c * h + y / s) * w;
      float* dst = out.data() + (c * oh + y) * ow;
      for (size_t x = 0; x < w; ++x) std::fill_n(dst + x * s, s, src[x]);
    }
  return out;
}

// Nearest-neighbour upscale of interleaved RGB bytes: the reference a tiled NN model must reproduce.
inline std::vector<uint8_t> nn_rgb(std::span<const uint8_t> rgb, uint32_t w, uint32_t h, uint32_t k) {
  const size_t ow = size_t{w} * k, oh = size_t{h} * k;
  std::vector<uint8_t> out(3 * ow * oh);
  for (size_t y = 0; y < oh; ++y)
    for (size_t x = 0; x < ow; ++x)
      for (size_t c = 0; c < 3; ++c) out[(y * ow + x) * 3 + c] = rgb[((y / k) * w + x / k) * 3 + c];
  return out;
}

// A smooth RGB picture (gentle ramps), on which resampling changes little.
inline std::vector<uint8_t> smooth_rgb(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(size_t{w} * h * 3);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &out[(size_t{y} * w + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = static_cast<uint8_t>((x + y) * 127 / (w + h));
    }
  return out;
}

}  // namespace corvel::test
