// A Windows printer's state, as the spooler reports it: the status bits and
// the jobs in its queue (GetPrinterW, level 2). Printers whose port monitor
// does not talk back report no bits at all, so every flag reads false there.
#include <vector>

#include "printagent/base/windows.h"
#include "printagent/printer/spooler.h"
#include "printagent/printer/status.h"
#include "printagent/printer/winspool_windows.h"

namespace printagent::printer {

base::Result<PrinterStatus> spoolerStatus(const Target& target) {
  const base::Result<std::wstring> wideName = base::toWide(target.name);
  if (!wideName.ok()) return wideName.error();
  const base::Result<const Winspool*> bound = winspool();
  if (!bound.ok()) return bound.error();
  const Winspool& ws = **bound;
  base::Result<std::wstring> listed = listedPrinter(ws, *wideName);
  if (!listed.ok()) return base::Error::wrap("open printer", listed.error());

  HANDLE raw = nullptr;
  if (!ws.OpenPrinterW(listed->data(),  // printer name
                       &raw,            // handle to fill
                       nullptr)) {      // no defaults record: reading needs no more
    return base::Error::wrap("open printer", base::lastWindowsError());
  }
  const PrinterHandle printer(ws, raw);

  DWORD needed = 0;
  ws.GetPrinterW(printer.get(),  // printer
                 2,              // level: PRINTER_INFO_2
                 nullptr,        // no buffer: asks for the size
                 0,              // buffer size
                 &needed);       // size needed
  if (needed == 0) return base::Error::wrap("printer status", base::lastWindowsError());
  // DWORD-aligned, as the record's pointers and counts need.
  std::vector<DWORD> buffer((needed + sizeof(DWORD) - 1) / sizeof(DWORD));
  if (!ws.GetPrinterW(printer.get(), 2, reinterpret_cast<LPBYTE>(buffer.data()),
                      static_cast<DWORD>(buffer.size() * sizeof(DWORD)), &needed)) {
    return base::Error::wrap("printer status", base::lastWindowsError());
  }
  const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());

  PrinterStatus status;
  const DWORD bits = info->Status;
  status.online = (bits & PRINTER_STATUS_OFFLINE) == 0 && (info->Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) == 0;
  status.coverOpen = (bits & PRINTER_STATUS_DOOR_OPEN) != 0;
  status.paper = (bits & PRINTER_STATUS_PAPER_OUT) != 0 ? "out" : "ok";
  status.paperJam = (bits & PRINTER_STATUS_PAPER_JAM) != 0;
  status.error = (bits & PRINTER_STATUS_ERROR) != 0;
  status.paused = (bits & PRINTER_STATUS_PAUSED) != 0;
  status.jobsWaiting = info->cJobs;
  return status;
}

}  // namespace printagent::printer
