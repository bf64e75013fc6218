/*
 * Binds the print spooler's functions from winspool.drv once per process and matches a requested
 * printer name against the installed ones. Callers take the table from winspool(), then pass it to
 * listedPrinter before opening a printer. The outcome of loading, good or bad, is shared by all
 * callers.
 */
#include "printagent/printer/winspool_windows.h"

#include <mutex>

#include "printagent/base/windows.h"

namespace printagent::printer {

namespace {

struct Binding {
  Winspool functions{};
  // When set, some of the pointers may still be null, so winspool() hands out the error instead of
  // the table.
  base::Error error;
};

Binding load() {
  Binding b;
  auto dll = base::SystemLibrary::load("winspool.drv");
  if (!dll.ok()) {
    b.error = dll.error();
    return b;
  }
  Winspool& f = b.functions;
  // The list is built first, so all nine binds are tried before the first error is looked at.
  for (base::Error err : {dll->bind("OpenPrinterW", f.OpenPrinterW), dll->bind("StartDocPrinterW", f.StartDocPrinterW),
                          dll->bind("StartPagePrinter", f.StartPagePrinter), dll->bind("WritePrinter", f.WritePrinter),
                          dll->bind("EndPagePrinter", f.EndPagePrinter), dll->bind("EndDocPrinter", f.EndDocPrinter),
                          dll->bind("ClosePrinter", f.ClosePrinter), dll->bind("EnumPrintersW", f.EnumPrintersW),
                          dll->bind("GetPrinterW", f.GetPrinterW)}) {
    if (err) {
      b.error = err;  // the first missing function
      break;
    }
  }
  return b;  // the module stays loaded for the life of the process
}

}  // namespace

base::Result<std::wstring> listedPrinter(const Winspool& ws, const std::wstring& name) {
  const auto listed = printerNames(ws, PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS);
  if (!listed.ok()) return listed.error();
  for (const std::string& entry : *listed) {
    // An entry that cannot be converted is skipped, not reported.
    base::Result<std::wstring> wide = base::toWide(entry);
    // Printer names compare as the spooler does: ordinal, case ignored.
    if (wide.ok() && CompareStringOrdinal(wide->c_str(), static_cast<int>(wide->size()), name.c_str(),
                                          static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
      // The spooler's own spelling, not the caller's.
      return wide;
    }
  }
  return base::windowsError(ERROR_INVALID_PRINTER_NAME);
}

base::Result<const Winspool*> winspool() {
  static std::once_flag once;
  static Binding binding;
  std::call_once(once, [] { binding = load(); });
  // A failed load is not retried: later calls get the same error.
  if (binding.error) return binding.error;
  return &binding.functions;
}

}  // namespace printagent::printer
