#pragma once
// libjpeg reports a fatal error by calling error_exit, which must not return. Every use of
// libjpeg here, decoding or encoding, arms a jump with setjmp in the frame that calls it and gets
// libjpeg's message back through this failure:
//
//   JpegFailure failure{};
//   jpeg_decompress_struct info;
//   info.err = jpeg_errors(failure);
//   if (setjmp(failure.jump)) { jpeg_destroy_decompress(&info); return false; }  // failure.message
//
// Nothing with a destructor may live in that frame: leaving it by longjmp runs none.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace tovana::renderer::images {

struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's standard manager in `failure`, whose error_exit formats the message into
// failure.message and jumps to failure.jump. Warnings keep libjpeg's own handling unless the
// caller sets manager.emit_message.
jpeg_error_mgr* jpeg_errors(JpegFailure& failure);

}  // namespace tovana::renderer::images
