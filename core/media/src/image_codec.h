// Error plumbing shared by the JPEG and PNG readers and writers: the C libraries report errors by
// jumping back to a setjmp point, which each codec function sets in its own frame.
#pragma once

#include <png.h>
#include <setjmp.h>

#include <cstdio>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace corvel::image::detail {

enum class Step { Ok, Failed };

struct JpegErrors {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

[[noreturn]] inline void jpeg_fail(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// Errors jump back to errors.jump; warnings and notes go to on_message.
inline jpeg_error_mgr* jpeg_errors(JpegErrors& errors, void (*on_message)(j_common_ptr, int)) {
  jpeg_error_mgr* mgr = jpeg_std_error(&errors.mgr);
  mgr->error_exit = jpeg_fail;
  mgr->emit_message = on_message;
  return mgr;
}

[[noreturn]] inline void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
inline void png_ignore_warning(png_structp, png_const_charp) {}

}  // namespace corvel::image::detail
