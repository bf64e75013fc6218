/*
 * Binds the CUPS client library at run time, so a machine without it gets a null table instead of
 * a failed start. The first call to libcups() opens the library and looks up each function by
 * name; later calls return the same answer. Callers must check for null before using an entry.
 */
#include "printagent/printer/libcups_cups.h"

#include <dlfcn.h>


namespace printagent::printer {

namespace {

template <class F>
bool resolve(void* library, const char* name, F& function) {
  // F comes from the table's member, and dlsym knows no types: a member declared with the wrong
  // signature still resolves.
  function = reinterpret_cast<F>(dlsym(library, name));
  return function != nullptr;
}

// The library stays loaded for the life of the process.
const LibCups* load() {
  // RTLD_NOW makes unresolved symbols fail here, not in the middle of a job.
  void* h = dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) h = dlopen("libcups.so", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return nullptr;
  static LibCups api;
  // The chain stops at the first missing name and leaves later entries null, so a partial table is
  // never handed out.
  const bool complete =
      resolve(h, "cupsSetPasswordCB2", api.cupsSetPasswordCB2) && resolve(h, "cupsServer", api.cupsServer) &&
      resolve(h, "cupsEncryption", api.cupsEncryption) && resolve(h, "cupsLastError", api.cupsLastError) &&
      resolve(h, "cupsLastErrorString", api.cupsLastErrorString) && resolve(h, "cupsDoRequest", api.cupsDoRequest) &&
      resolve(h, "cupsCreateJob", api.cupsCreateJob) && resolve(h, "cupsCancelJob2", api.cupsCancelJob2) &&
      resolve(h, "cupsStartDocument", api.cupsStartDocument) &&
      resolve(h, "cupsWriteRequestData", api.cupsWriteRequestData) &&
      resolve(h, "cupsFinishDocument", api.cupsFinishDocument) && resolve(h, "httpConnect2", api.httpConnect2) &&
      resolve(h, "httpClose", api.httpClose) && resolve(h, "httpAssembleURI", api.httpAssembleURI) &&
      resolve(h, "ippPort", api.ippPort) && resolve(h, "ippNewRequest", api.ippNewRequest) &&
      resolve(h, "ippAddString", api.ippAddString) && resolve(h, "ippDelete", api.ippDelete) &&
      resolve(h, "ippFirstAttribute", api.ippFirstAttribute) &&
      resolve(h, "ippNextAttribute", api.ippNextAttribute) && resolve(h, "ippGetName", api.ippGetName) &&
      resolve(h, "ippGetString", api.ippGetString) && resolve(h, "ippGetCount", api.ippGetCount) &&
      resolve(h, "ippGetInteger", api.ippGetInteger) && resolve(h, "ippAddStrings", api.ippAddStrings);
  return complete ? &api : nullptr;
}

}  // namespace

const LibCups* libcups() {
  // A null result is kept too: CUPS installed later is found only after a restart.
  static const LibCups* const api = load();  // thread-safe, once
  return api;
}

}  // namespace printagent::printer
