// Once the engine has written a slot or installed a signal action, code in other libraries
// and the kernel point into this library: it must never be unloaded, whoever closes it.
#pragma once

namespace vorlap {

// Marks this library as never to be unloaded (once per process). Not from inside an
// enumeration: it asks the loader, whose lock a concurrent dlopen may hold.
void pin_self();

}  // namespace vorlap
