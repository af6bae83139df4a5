// 7z.so for arm64: Debian's libbacktrace needs it (for compressed debug data, never met here),
// and on a multiarch machine the path it is found at holds the x86-64 build. These entries
// report that nothing could be decoded.
extern "C" {
__attribute__((visibility("default"))) void CrcGenerateTable() {}
__attribute__((visibility("default"))) void Crc64GenerateTable() {}
__attribute__((visibility("default"))) void XzUnpacker_Construct(void*, void*) {}
__attribute__((visibility("default"))) void XzUnpacker_Free(void*) {}
__attribute__((visibility("default"))) int XzUnpacker_Code(void*, void*, void*, const void*, void*, int, int, void*) {
  return 1;  // SZ_ERROR_DATA
}
__attribute__((visibility("default"))) int XzUnpacker_IsStreamWasFinished(const void*) { return 0; }
}
