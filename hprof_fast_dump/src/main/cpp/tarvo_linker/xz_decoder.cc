#include "xz_decoder.h"

#include <lzma.h>

namespace tarvo::linker {
namespace {

// MiniDebugInfo holds symbols only, a few MiB even for the largest system libraries.
constexpr size_t kMaxDecodedSize = size_t{512} << 20;

class XzStream {
 public:
  XzStream() = default;
  ~XzStream() { lzma_end(&stream_); }
  XzStream(const XzStream&) = delete;
  XzStream& operator=(const XzStream&) = delete;
  bool Start() { return lzma_stream_decoder(&stream_, UINT64_MAX, 0) == LZMA_OK; }
  lzma_stream* get() { return &stream_; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

}  // namespace

bool DecompressXz(const uint8_t* data, size_t size, std::string& out) {
  if (data == nullptr || size == 0) return false;
  XzStream xz;
  if (!xz.Start()) return false;
  lzma_stream* stream = xz.get();
  stream->next_in = data;
  stream->avail_in = size;

  // The output grows by doubling, starting at twice the compressed size.
  std::string buffer(size, '\0');
  size_t produced = 0;
  for (;;) {
    if (buffer.size() > kMaxDecodedSize / 2) return false;
    buffer.resize(buffer.size() * 2);
    stream->next_out = reinterpret_cast<uint8_t*>(&buffer[produced]);
    stream->avail_out = buffer.size() - produced;
    lzma_ret result = lzma_code(stream, LZMA_FINISH);
    produced = buffer.size() - stream->avail_out;
    if (result == LZMA_STREAM_END) break;
    if (result != LZMA_OK) return false;  // LZMA_BUF_ERROR: the stream ends early
  }
  buffer.resize(produced);
  out.swap(buffer);
  return true;
}

}  // namespace tarvo::linker
