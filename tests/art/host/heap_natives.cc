// Natives of com.brennic.tarvo.testing.art.HeapHost, bound by their JNI names: filling the
// heap-dump scenarios' arrays natively (the interpreter would take minutes for large heaps).
#include <jni.h>
#include <stdlib.h>

#include <string>

namespace {

// A pattern without zeros, so that a zeroed element is always the trimmer's doing.
uint32_t Next(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_com_brennic_tarvo_testing_art_HeapHost_fillBytes(JNIEnv* env, jclass,
                                                                                      jbyteArray array, jint seed) {
  jsize length = env->GetArrayLength(array);
  auto* data = static_cast<uint8_t*>(env->GetPrimitiveArrayCritical(array, nullptr));
  if (data == nullptr) return;
  uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(seed);
  for (jsize i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(Next(state) % 255 + 1);
  env->ReleasePrimitiveArrayCritical(array, data, 0);
}

// Text-like bytes: words of a small vocabulary, as much of a real heap's byte[] holds (names,
// encoded messages, serialised data); compresses about as such data does.
extern "C" JNIEXPORT void JNICALL Java_com_brennic_tarvo_testing_art_HeapHost_fillText(JNIEnv* env, jclass,
                                                                                     jbyteArray array, jint seed) {
  static const char* const kWords[] = {"user", "id", "name", "value", "true", "false", "null", "event", "time",
                                       "com.example", "session", "{\"", "\":", ",", "}", "0", "1", "2", "42", "ok",
                                       "error", "request", "response", "cache", "image", "url", "https://", "/api/v2/",
                                       "token", "count", "list", "item"};
  jsize length = env->GetArrayLength(array);
  auto* data = static_cast<uint8_t*>(env->GetPrimitiveArrayCritical(array, nullptr));
  if (data == nullptr) return;
  uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(seed);
  for (jsize i = 0; i < length;) {
    const char* word = kWords[Next(state) % (sizeof kWords / sizeof kWords[0])];
    for (; *word != '\0' && i < length; ++word) data[i++] = static_cast<uint8_t>(*word);
    if (i < length && Next(state) % 3 == 0) data[i++] = static_cast<uint8_t>('a' + Next(state) % 26);
  }
  env->ReleasePrimitiveArrayCritical(array, data, 0);
}

extern "C" JNIEXPORT void JNICALL Java_com_brennic_tarvo_testing_art_HeapHost_fillInts(JNIEnv* env, jclass,
                                                                                     jintArray array, jint seed) {
  jsize length = env->GetArrayLength(array);
  auto* data = static_cast<jint*>(env->GetPrimitiveArrayCritical(array, nullptr));
  if (data == nullptr) return;
  for (jsize i = 0; i < length; ++i) data[i] = seed * 100000 + i + 1;
  env->ReleasePrimitiveArrayCritical(array, data, 0);
}

extern "C" JNIEXPORT jint JNICALL Java_com_brennic_tarvo_testing_art_HeapHost_number(JNIEnv* env, jclass,
                                                                                   jstring text) {
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) return -1;
  jint value = atoi(chars);
  env->ReleaseStringUTFChars(text, chars);
  return value;
}
