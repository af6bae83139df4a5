#include "android_image.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace android_image {
namespace {

constexpr uint64_t kPage = 4096;
uint64_t page_down(uint64_t value) { return value & ~(kPage - 1); }
uint64_t page_up(uint64_t value) { return (value + kPage - 1) & ~(kPage - 1); }

int protection(uint32_t flags) {
  return ((flags & PF_R) ? PROT_READ : 0) | ((flags & PF_W) ? PROT_WRITE : 0) | ((flags & PF_X) ? PROT_EXEC : 0);
}

// Reads `size` bytes at `offset` of the file, or fails.
bool read_at(int fd, uint64_t offset, void* out, size_t size) {
  return pread(fd, out, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

}  // namespace

MappedImage::MappedImage(const std::string& path) : path_(path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error_ = "cannot open " + path + ": " + strerror(errno);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !map(fd, static_cast<size_t>(st.st_size))) {
    if (error_.empty()) error_ = "cannot read " + path;
    if (reserved_ != nullptr) munmap(reserved_, reserved_size_);
    reserved_ = nullptr;
  }
  close(fd);
}

MappedImage::~MappedImage() {
  if (reserved_ != nullptr) munmap(reserved_, reserved_size_);
}

bool MappedImage::map(int fd, size_t file_size) {
  Elf64_Ehdr ehdr;
  if (!read_at(fd, 0, &ehdr, sizeof ehdr) || memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 ||
      ehdr.e_ident[EI_CLASS] != ELFCLASS64 || ehdr.e_phentsize != sizeof(Elf64_Phdr) || ehdr.e_phnum == 0 ||
      ehdr.e_phoff > file_size || ehdr.e_phnum * sizeof(Elf64_Phdr) > file_size - ehdr.e_phoff) {
    error_ = path_ + ": not a 64-bit ELF file with program headers";
    return false;
  }
  std::vector<Elf64_Phdr> phdrs(ehdr.e_phnum);
  if (!read_at(fd, ehdr.e_phoff, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr))) return false;
  uint64_t low = UINT64_MAX, high = 0;
  for (const Elf64_Phdr& p : phdrs) {
    if (p.p_type != PT_LOAD) continue;
    if (p.p_filesz > p.p_memsz || p.p_offset > file_size || p.p_filesz > file_size - p.p_offset ||
        p.p_vaddr > UINT64_MAX - p.p_memsz || p.p_offset % kPage != p.p_vaddr % kPage) {
      error_ = path_ + ": a load segment outside the file or misaligned";
      return false;
    }
    low = std::min(low, page_down(p.p_vaddr));
    high = std::max(high, page_up(p.p_vaddr + p.p_memsz));
  }
  if (low >= high) {
    error_ = path_ + ": no load segment";
    return false;
  }
  reserved_size_ = high - low;
  void* reserved = mmap(nullptr, reserved_size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (reserved == MAP_FAILED) return false;
  reserved_ = static_cast<uint8_t*>(reserved);
  bias_ = reinterpret_cast<uintptr_t>(reserved_) - low;
  for (const Elf64_Phdr& p : phdrs) {
    if (p.p_type == PT_GNU_RELRO) relro_start_ = p.p_vaddr, relro_size_ = p.p_memsz;
    if (p.p_type != PT_LOAD) continue;
    uint64_t start = page_down(p.p_vaddr), file_end = p.p_vaddr + p.p_filesz, end = page_up(p.p_vaddr + p.p_memsz);
    int prot = protection(p.p_flags);
    if (p.p_filesz > 0) {
      // Writable while the tail of the last file page is cleared, as the loader does.
      size_t length = page_up(file_end) - start;
      if (mmap(reinterpret_cast<void*>(bias_ + start), length, prot | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd,
               static_cast<off_t>(page_down(p.p_offset))) == MAP_FAILED)
        return false;
      if ((p.p_flags & PF_W) != 0 && page_up(file_end) > file_end)
        memset(reinterpret_cast<void*>(bias_ + file_end), 0, page_up(file_end) - file_end);
      if (mprotect(reinterpret_cast<void*>(bias_ + start), length, prot) != 0) return false;
    }
    uint64_t zero_start = p.p_filesz > 0 ? page_up(file_end) : start;
    if (end > zero_start &&
        mmap(reinterpret_cast<void*>(bias_ + zero_start), end - zero_start, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
             -1, 0) == MAP_FAILED)
      return false;
  }
  for (const Elf64_Phdr& p : phdrs) {
    if (p.p_type == PT_PHDR) phdr_ = reinterpret_cast<const Elf64_Phdr*>(address(p.p_vaddr, p.p_memsz));
  }
  if (phdr_ == nullptr) phdr_ = reinterpret_cast<const Elf64_Phdr*>(address(ehdr.e_phoff, phdrs.size() * sizeof(Elf64_Phdr)));
  if (phdr_ == nullptr) {
    error_ = path_ + ": program headers not in a load segment";
    return false;
  }
  phnum_ = ehdr.e_phnum;
  if (dynamic() == nullptr) {
    error_ = path_ + ": no dynamic table in the image";
    return false;
  }
  return true;
}

uintptr_t MappedImage::address(uint64_t vaddr, size_t size) const {
  uint64_t low = reinterpret_cast<uintptr_t>(reserved_) - bias_;
  if (reserved_ == nullptr || vaddr < low || vaddr - low > reserved_size_ || size > reserved_size_ - (vaddr - low))
    return 0;
  return bias_ + vaddr;
}

const Elf64_Dyn* MappedImage::dynamic() const {
  for (uint16_t i = 0; i < phnum_; i++) {
    if (phdr_[i].p_type == PT_DYNAMIC)
      return reinterpret_cast<const Elf64_Dyn*>(address(phdr_[i].p_vaddr, phdr_[i].p_memsz));
  }
  return nullptr;
}

MappedImage::Tables MappedImage::tables() const {
  Tables t;
  uint64_t symtab = 0, strtab = 0, hash = 0, rela = 0, jmprel = 0;
  for (const Elf64_Dyn* d = dynamic(); d->d_tag != DT_NULL; d++) {
    switch (d->d_tag) {
      case DT_SYMTAB: symtab = d->d_un.d_ptr; break;
      case DT_STRTAB: strtab = d->d_un.d_ptr; break;
      case DT_STRSZ: t.strsz = d->d_un.d_val; break;
      case DT_HASH: hash = d->d_un.d_ptr; break;
      case DT_RELA: rela = d->d_un.d_ptr; break;
      case DT_RELASZ: t.relasz = d->d_un.d_val; break;
      case DT_JMPREL: jmprel = d->d_un.d_ptr; break;
      case DT_PLTRELSZ: t.pltrelsz = d->d_un.d_val; break;
    }
  }
  // The symbol count is DT_HASH's chain count (every deliverable has DT_HASH).
  if (const auto* words = reinterpret_cast<const uint32_t*>(address(hash, 8))) t.symbols = words[1];
  t.symtab = reinterpret_cast<const Elf64_Sym*>(address(symtab, t.symbols * sizeof(Elf64_Sym)));
  t.strtab = reinterpret_cast<const char*>(address(strtab, t.strsz));
  t.rela = reinterpret_cast<const Elf64_Rela*>(address(rela, t.relasz));
  t.jmprel = reinterpret_cast<const Elf64_Rela*>(address(jmprel, t.pltrelsz));
  if (t.symtab == nullptr || t.strtab == nullptr) t.symbols = 0;
  if (t.rela == nullptr) t.relasz = 0;
  if (t.jmprel == nullptr) t.pltrelsz = 0;
  return t;
}

std::string MappedImage::Tables::name(uint32_t symbol) const {
  if (symbol >= symbols || symtab[symbol].st_name >= strsz) return std::string();
  const char* start = strtab + symtab[symbol].st_name;
  size_t length = strnlen(start, strsz - symtab[symbol].st_name);
  return length == strsz - symtab[symbol].st_name ? std::string() : std::string(start, length);
}

std::vector<std::pair<std::string, uint32_t>> MappedImage::exports() const {
  Tables t = tables();
  std::vector<std::pair<std::string, uint32_t>> out;
  for (uint32_t i = 1; i < t.symbols; i++) {
    unsigned bind = ELF64_ST_BIND(t.symtab[i].st_info);
    if (t.symtab[i].st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK)) out.emplace_back(t.name(i), i);
  }
  return out;
}

std::vector<SymbolSlot> MappedImage::symbol_slots() const {
  Tables t = tables();
  std::vector<SymbolSlot> out;
  for (auto [table, size] : {std::make_pair(t.jmprel, t.pltrelsz), std::make_pair(t.rela, t.relasz)}) {
    for (size_t i = 0; i < size / sizeof(Elf64_Rela); i++) {
      const Elf64_Rela& r = table[i];
      uint32_t symbol = static_cast<uint32_t>(ELF64_R_SYM(r.r_info));
      if (symbol == 0) continue;  // relative relocations name no symbol
      uintptr_t slot = address(r.r_offset, sizeof(void*));
      out.push_back({t.name(symbol), static_cast<uint32_t>(ELF64_R_TYPE(r.r_info)), slot, r.r_addend});
    }
  }
  return out;
}

bool MappedImage::hide_gnu_hash() {
  auto* dyn = const_cast<Elf64_Dyn*>(dynamic());
  uint64_t size = 0;
  for (uint16_t i = 0; i < phnum_; i++) {
    if (phdr_[i].p_type == PT_DYNAMIC) size = phdr_[i].p_memsz;
  }
  uintptr_t page = page_down(reinterpret_cast<uintptr_t>(dyn));
  size_t length = page_up(reinterpret_cast<uintptr_t>(dyn) + size) - page;
  if (mprotect(reinterpret_cast<void*>(page), length, PROT_READ | PROT_WRITE) != 0) return false;
  bool hidden = false;
  for (Elf64_Dyn* d = dyn; d->d_tag != DT_NULL; d++) {
    if (d->d_tag == DT_GNU_HASH) {
      d->d_tag = DT_LOOS + 0x7ab;  // a tag no reader knows
      hidden = true;
    }
  }
  return hidden;
}

bool MappedImage::seal() {
  if (relro_size_ == 0) return true;
  uintptr_t start = address(relro_start_, relro_size_);
  if (start == 0) return false;
  uintptr_t page = page_down(start);
  return mprotect(reinterpret_cast<void*>(page), page_up(start + relro_size_) - page, PROT_READ) == 0;
}

}  // namespace android_image
