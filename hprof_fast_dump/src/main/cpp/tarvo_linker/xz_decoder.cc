#include "xz_decoder.h"

#include <lzma.h>

namespace tarvo::linker {
namespace {

class XzStream {
 public:
  XzStream() = default;
  ~XzStream() { lzma_end(&stream_); }
  XzStream(const XzStream&) = delete;
  XzStream& operator=(const XzStream&) = delete;
  // A stream that declares a dictionary beyond the limit is refused before anything is
  // allocated for it (LZMA_MEMLIMIT_ERROR).
  bool Start() { return lzma_stream_decoder(&stream_, kXzDecoderMemoryLimit, 0) == LZMA_OK; }
  lzma_stream* get() { return &stream_; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

size_t NextCapacity(size_t capacity) {
  // One byte beyond the limit tells a stream of exactly the limit from a longer one.
  const size_t ceiling = kMaxDecodedSize + 1;
  return capacity >= ceiling / 2 ? ceiling : capacity * 2;
}

}  // namespace

bool DecompressXz(const uint8_t* data, size_t size, ByteBuffer& out) {
  // XZ never grows data by more than a little, so a larger input cannot decode within the limit.
  if (data == nullptr || size == 0 || size > kMaxDecodedSize) return false;
  XzStream xz;
  if (!xz.Start()) return false;
  lzma_stream* stream = xz.get();
  stream->next_in = data;
  stream->avail_in = size;

  // The output grows by doubling, starting at twice the compressed size.
  ByteBuffer buffer;
  size_t produced = 0;
  for (size_t capacity = size; capacity <= kMaxDecodedSize;) {
    capacity = NextCapacity(capacity);
    if (!buffer.Resize(capacity)) return false;
    stream->next_out = buffer.data() + produced;
    stream->avail_out = capacity - produced;
    lzma_ret result = lzma_code(stream, LZMA_FINISH);
    produced = capacity - stream->avail_out;
    if (result == LZMA_STREAM_END) {
      if (produced > kMaxDecodedSize) return false;
      buffer.Resize(produced);  // shrinking keeps the block when the allocator declines
      out = std::move(buffer);
      return true;
    }
    if (result != LZMA_OK) return false;  // LZMA_BUF_ERROR: the stream ends early
  }
  return false;  // more output than debug data can need
}

}  // namespace tarvo::linker
