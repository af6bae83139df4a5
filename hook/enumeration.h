// What the engine may assume about the records of semi_dl_iterate_phdr.
#pragma once

namespace vorlap::enumeration {

// Whether records come from the loader, which keeps every library it reports loaded while
// the callback runs; the memory-map walk of older platforms keeps nothing loaded.
bool from_loader();

}  // namespace vorlap::enumeration
