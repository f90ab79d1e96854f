// Owns one TurboJPEG compressor or decompressor handle and destroys it at the end of its scope.
// A handle serves one thread at a time.
#pragma once

#include <turbojpeg.h>

namespace kv::media {

struct TurboJpegHandle {
  tjhandle handle;
  explicit TurboJpegHandle(tjhandle h) : handle(h) {}
  TurboJpegHandle(const TurboJpegHandle&) = delete;
  TurboJpegHandle& operator=(const TurboJpegHandle&) = delete;
  ~TurboJpegHandle() {
    if (handle != nullptr) tjDestroy(handle);
  }
};

}  // namespace kv::media
