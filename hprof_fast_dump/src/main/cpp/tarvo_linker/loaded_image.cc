/*
 * Decides whether a library file is the same build as the object loaded at a given bias. It finds
 * the object's program headers through the dynamic loader, then looks for a build ID in the notes
 * of both memory and file. When either side has none, the program headers themselves are compared
 * byte for byte.
 */
#include "loaded_image.h"

#include <elf.h>
#include <link.h>
#include <string.h>

#include "checked_range.h"

namespace tarvo::linker {
namespace {

// The loader's program headers of the object at a load bias.
struct LoadedObject {
  // The search key, set before the iteration; phdr stays null when no object has this bias.
  unsigned long long load_bias;
  const ElfW(Phdr)* phdr = nullptr;
  size_t phnum = 0;
};

// Returning 0 moves dl_iterate_phdr on to the next object, and 1 stops it at the match.
int TakeObjectAtBias(dl_phdr_info* info, size_t, void* data) {
  auto* object = static_cast<LoadedObject*>(data);
  if (info->dlpi_addr != object->load_bias || info->dlpi_phdr == nullptr) return 0;
  object->phdr = info->dlpi_phdr;
  object->phnum = info->dlpi_phnum;
  return 1;
}

constexpr char kGnuNoteName[] = "GNU";

struct Bytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// The descriptor of the NT_GNU_BUILD_ID note among `notes`, aligned to `alignment` (4 or 8).
Bytes FindBuildId(Bytes notes, uint64_t alignment) {
  // With alignment 4, a note at 0 with a 4-byte name and a 20-byte descriptor has its name at 12,
  // its descriptor at 16 and the next note at 36. The 64-bit sums cannot wrap on the note's 32-bit
  // sizes.
  for (uint64_t at = 0; RangeFits(at, 1, sizeof(Elf64_Nhdr), notes.size);) {
    Elf64_Nhdr note;
    memcpy(&note, notes.data + at, sizeof note);
    uint64_t name_at = at + sizeof note;
    uint64_t desc_at = (name_at + note.n_namesz + alignment - 1) & ~(alignment - 1);
    if (!RangeFits(name_at, note.n_namesz, 1, notes.size) || !RangeFits(desc_at, note.n_descsz, 1, notes.size))
      return {};
    // The name size counts the final NUL, so it is 4 for "GNU", as is sizeof the array.
    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == sizeof kGnuNoteName &&
        memcmp(notes.data + name_at, kGnuNoteName, sizeof kGnuNoteName) == 0)
      return {notes.data + desc_at, note.n_descsz};
    at = (desc_at + note.n_descsz + alignment - 1) & ~(alignment - 1);
  }
  return {};
}

// Any other p_align, including 0 or 1, is read with 4-byte padding.
uint64_t NoteAlignment(const Elf64_Phdr& header) { return header.p_align == 8 ? 8 : 4; }

// The program headers of the file, or none when they do not lie inside it.
Bytes FileProgramHeaders(const ElfWrapper& file) {
  if (!RangeFits(0, 1, sizeof(Elf64_Ehdr), file.size())) return {};
  Elf64_Ehdr header;
  memcpy(&header, file.data(), sizeof header);
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phentsize != sizeof(Elf64_Phdr) ||
      !RangeFits(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr), file.size(), alignof(Elf64_Phdr)))
    return {};
  return {file.data() + header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr)};
}

Bytes FileBuildId(const ElfWrapper& file, Bytes headers) {
  const auto* phdr = reinterpret_cast<const Elf64_Phdr*>(headers.data);
  for (size_t i = 0; i < headers.size / sizeof(Elf64_Phdr); i++) {
    // A note segment outside the file is passed over, and the search goes on with the next one.
    if (phdr[i].p_type != PT_NOTE || !RangeFits(phdr[i].p_offset, phdr[i].p_filesz, 1, file.size())) continue;
    Bytes id = FindBuildId({file.data() + phdr[i].p_offset, phdr[i].p_filesz}, NoteAlignment(phdr[i]));
    if (id.data != nullptr) return id;
  }
  return {};
}

// Whether [vaddr, vaddr + size) lies in the file-backed part of a readable loaded segment.
bool InReadableSegment(const LoadedObject& object, uint64_t vaddr, uint64_t size) {
  for (size_t i = 0; i < object.phnum; i++) {
    const ElfW(Phdr)& segment = object.phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_R) == 0 || vaddr < segment.p_vaddr) continue;
    // p_filesz leaves out the zero-filled tail. For a segment at 0x1000 with 0x200 file bytes,
    // 0x100 bytes at 0x1100 fit and 0x101 do not.
    if (RangeFits(vaddr - segment.p_vaddr, size, 1, segment.p_filesz)) return true;
  }
  return false;
}

Bytes LoadedBuildId(const LoadedObject& object) {
  for (size_t i = 0; i < object.phnum; i++) {
    const ElfW(Phdr)& note = object.phdr[i];
    // The notes are read straight from memory, so the range must lie in a readable segment before
    // the address is formed and followed.
    if (note.p_type != PT_NOTE || !InReadableSegment(object, note.p_vaddr, note.p_memsz)) continue;
    const auto* notes = reinterpret_cast<const uint8_t*>(object.load_bias + note.p_vaddr);
    Bytes id = FindBuildId({notes, note.p_memsz}, NoteAlignment(note));
    if (id.data != nullptr) return id;
  }
  return {};
}

bool SameBytes(Bytes a, Bytes b) { return a.size == b.size && memcmp(a.data, b.data, a.size) == 0; }

}  // namespace

bool FileMatchesLoadedImage(const ElfWrapper& file, unsigned long long load_bias) {
  LoadedObject object{load_bias};
  dl_iterate_phdr(TakeObjectAtBias, &object);
  Bytes file_headers = FileProgramHeaders(file);
  if (object.phdr == nullptr || file_headers.data == nullptr) return false;
  Bytes loaded_id = LoadedBuildId(object), file_id = FileBuildId(file, file_headers);
  // Two build IDs settle the answer alone, even if the headers would differ.
  if (loaded_id.data != nullptr && file_id.data != nullptr) return SameBytes(loaded_id, file_id);
  Bytes loaded_headers{reinterpret_cast<const uint8_t*>(object.phdr), object.phnum * sizeof(ElfW(Phdr))};
  return SameBytes(loaded_headers, file_headers);
}

}  // namespace tarvo::linker
