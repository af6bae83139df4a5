/*
 * Gives fuzz targets a controlled file environment and pulls symbol-like names out of their
 * inputs. Temporary folders are recorded in one process-wide list, which an exit handler walks to
 * delete them. The property file and the replaceable library both live in such folders and are
 * written to a sibling file that is then renamed into place. Set-up steps that fail abort the
 * process, while a failed replacement during a run is reported to the caller as false.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

namespace tarvo::fuzz {
namespace {

bool IsNameByte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '$' || c == '@';
}

// Prints errno as it stands, so call it straight after the failing step. abort() skips exit
// handlers, so temporary folders stay on disk.
[[noreturn]] void Fail(const char* what, const std::string& detail) {
  fprintf(stderr, "fuzz set-up: %s %s: %s\n", what, detail.c_str(), strerror(errno));
  abort();
}

// Folders this process made, removed with what they hold when it exits normally (the end
// of a campaign or of one fork-mode job).
std::vector<std::string>& OwnDirectories() {
  // Allocated and never destroyed, so the exit handler can read the list whatever the order of
  // static destruction.
  static auto* directories = new std::vector<std::string>;
  return *directories;
}

void RemoveOwnDirectories() {
  for (const std::string& directory : OwnDirectories()) {
    if (DIR* dir = opendir(directory.c_str())) {
      // Goes one level deep and skips dot names, which covers "." and "..". rmdir refuses a folder
      // that still holds anything, so put only plain files without a leading dot in these folders.
      while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') unlink((directory + "/" + entry->d_name).c_str());
      closedir(dir);
    }
    rmdir(directory.c_str());
  }
}

std::string MakeTempDirectory() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvo-fuzz-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) Fail("mkdtemp", pattern);
  // mkdtemp has already replaced the X's in pattern with the real name. The empty list marks the
  // first folder, so the handler is registered once.
  if (OwnDirectories().empty()) atexit(RemoveOwnDirectories);
  OwnDirectories().push_back(pattern);
  return pattern;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    // write may take only part of the data, hence the loop; a result of 0 counts as failure so
    // that it cannot spin.
    if (written <= 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

std::string ReadWholeFile(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr) Fail("open", path);
  std::string bytes;
  char chunk[65536];
  for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, got);
  fclose(file);
  return bytes;
}

std::vector<std::string> NamesIn(const uint8_t* data, size_t size, size_t limit) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t i = 0; i < size && names.size() < limit; i++) {
    if (IsNameByte(data[i])) continue;
    size_t length = i - start;
    // Only a NUL ends a name; another non-name byte discards the run. From "ab\0open\0x-y\0" only
    // "open" is taken: "ab" and "y" are too short, and "x" ends at "-".
    if (data[i] == 0 && length >= 3 && length <= 128) {
      std::string name(reinterpret_cast<const char*>(data + start), length);
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    start = i + 1;
  }
  return names;
}

void RunWithAbsoluteProgramPath(char** argv) {
  // Also ends the recursion: the re-executed program arrives here with an absolute argv[0] and
  // returns.
  if (argv[0] != nullptr && argv[0][0] == '/') return;
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) Fail("readlink", "/proc/self/exe");
  path[length] = '\0';
  argv[0] = path;
  execv(path, argv);
  Fail("execv", path);
}

void UseApiLevel(int level) {
  // Made on the first call and reused, so later calls replace the same build.prop.
  static std::string directory = MakeTempDirectory();
  std::string path = directory + "/build.prop";
  std::string text = "ro.build.version.sdk=" + std::to_string(level) + "\n";
  if (!WriteFileAtomically(path, reinterpret_cast<const uint8_t*>(text.data()), text.size()))
    Fail("write", path);
  setenv("ANDROID_BUILD_PROP", path.c_str(), 1);
}

bool WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size) {
  // The sibling shares the folder, hence the file system, which rename needs. Until the rename
  // succeeds, the old file at path stays whole.
  std::string next = path + ".next";
  int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = WriteAll(fd, data, size);
  close(fd);
  return written && rename(next.c_str(), path.c_str()) == 0;
}

ReplacedLibrary::ReplacedLibrary(const char* file_name)
    : directory_(MakeTempDirectory()), file_name_(file_name), path_(directory_ + "/" + file_name) {
  std::string original = ReadWholeFile(FUZZ_LOADED_LIBRARY);
  if (!WriteFileAtomically(path_, reinterpret_cast<const uint8_t*>(original.data()), original.size()))
    Fail("write", path_);
  // Kept loaded for the life of the process, as the runtime's libraries are.
  if (dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) Fail("dlopen", path_);
}

bool ReplacedLibrary::Replace(const uint8_t* data, size_t size) {
  return WriteFileAtomically(path_, data, size);
}

}  // namespace tarvo::fuzz
