// The printers installed in Windows, as the spooler lists them.
#include <vector>

#include "printagent/base/windows.h"
#include "printagent/printer/printer.h"
#include "printagent/printer/spooler.h"
#include "printagent/printer/winspool_windows.h"

namespace printagent::printer {

base::Result<std::vector<std::string>> printerNames(const Winspool& ws, DWORD flags) {
  constexpr DWORD kLevel = 4;  // PRINTER_INFO_4: name, server, attributes; read without asking any server
  DWORD needed = 0;
  DWORD count = 0;
  // The first call only asks for the size; its result is not examined.
  ws.EnumPrintersW(flags, nullptr, kLevel, nullptr, 0, &needed, &count);
  if (needed == 0) return std::vector<std::string>{};

  // PRINTER_INFO_4W records start the buffer, so it is allocated as records
  // to keep them aligned; `needed` bytes are handed to the spooler.
  std::vector<PRINTER_INFO_4W> buffer((needed + sizeof(PRINTER_INFO_4W) - 1) / sizeof(PRINTER_INFO_4W));
  if (!ws.EnumPrintersW(flags, nullptr, kLevel, reinterpret_cast<LPBYTE>(buffer.data()), needed, &needed,
                        &count)) {
    return base::Error::wrap("enum printers", base::lastWindowsError());
  }

  std::vector<std::string> names;
  for (DWORD i = 0; i < count; ++i) {
    const std::string name = base::fromWide(buffer[i].pPrinterName);
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

base::Result<std::vector<std::string>> ListSystemPrinters() {
  const base::Result<const Winspool*> bound = winspool();
  if (!bound.ok()) return bound.error();
  return printerNames(**bound, PRINTER_ENUM_LOCAL);
}

}  // namespace printagent::printer
