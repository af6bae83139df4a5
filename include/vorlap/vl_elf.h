/*
 * The parsed dynamic data of one loaded library, read from its memory, and import-slot
 * rewriting for one symbol. All pointers point into the library; nothing is owned.
 */
#ifndef VORLAP_VL_ELF_H
#define VORLAP_VL_ELF_H

#include <elf.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vl_elf_image {
  const char* pathname;
  uintptr_t base_addr;
  uintptr_t bias_addr;
  uintptr_t ehdr;
  const Elf64_Phdr* phdr;
  const Elf64_Dyn* dyn;
  uint32_t dyn_size;
  const char* strtab;
  const Elf64_Sym* symtab;
  uintptr_t plt_rel;
  uint32_t plt_rel_size;
  uintptr_t dyn_rel;
  uint32_t dyn_rel_size;
  const uint8_t* android_rel;
  uint32_t android_rel_size;
  const uint32_t* bucket;
  uint32_t bucket_count;
  const uint32_t* chain;
  uint32_t chain_count;
  uint32_t sym_offset;
  const uint64_t* bloom;
  uint32_t bloom_size;
  uint32_t bloom_shift;
  int uses_rela;
  int uses_gnu_hash;
} vl_elf_image;

/* Android packed relocation group flags. */
extern const uint64_t RELOCATION_GROUPED_BY_INFO_FLAG;         /* 1 */
extern const uint64_t RELOCATION_GROUPED_BY_OFFSET_DELTA_FLAG; /* 2 */
extern const uint64_t RELOCATION_GROUPED_BY_ADDEND_FLAG;       /* 4 */
extern const uint64_t RELOCATION_GROUP_HAS_ADDEND_FLAG;        /* 8 */

int vl_elf_check_elfheader(uintptr_t ehdr);
int vl_elf_init(vl_elf_image* self, uintptr_t bias_addr, const Elf64_Phdr* phdr,
                uint16_t phdr_count, const char* pathname);
int vl_elf_find_symidx_by_name(vl_elf_image* self, const char* symbol, uint32_t* symidx);
int vl_elf_hook(vl_elf_image* self, const char* symbol, void* replacement, void** previous_out);

#ifdef __cplusplus
}
#endif

#endif
