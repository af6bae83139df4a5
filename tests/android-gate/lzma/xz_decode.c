/* Decodes one XZ stream (any check, any filter chain) from stdin to stdout as the heap dump's
   XZ decoder does; exits 1 with liblzma's result code on stderr when the stream is refused. */
#include <lzma.h>
#include <stdio.h>

int main(void) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_ret result = lzma_stream_decoder(&stream, UINT64_MAX, 0);
  if (result != LZMA_OK) {
    fprintf(stderr, "init: %d\n", (int)result);
    return 1;
  }
  uint8_t in[4096], out[4096];
  lzma_action action = LZMA_RUN;
  for (;;) {
    if (stream.avail_in == 0 && action == LZMA_RUN) {
      stream.next_in = in;
      stream.avail_in = fread(in, 1, sizeof(in), stdin);
      if (stream.avail_in == 0) action = LZMA_FINISH;
    }
    stream.next_out = out;
    stream.avail_out = sizeof(out);
    result = lzma_code(&stream, action);
    fwrite(out, 1, sizeof(out) - stream.avail_out, stdout);
    if (result == LZMA_STREAM_END) break;
    if (result != LZMA_OK) {
      fprintf(stderr, "decode: %d\n", (int)result);
      lzma_end(&stream);
      return 1;
    }
  }
  lzma_end(&stream);
  return 0;
}
