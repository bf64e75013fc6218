// The print spooler functions of winspool.drv, bound at first use.
#pragma once

#include <windows.h>
#include <winspool.h>

#include <string>
#include <vector>

#include "printagent/base/error.h"

namespace printagent::printer {

struct Winspool {
  BOOL(WINAPI* OpenPrinterW)(LPWSTR name, LPHANDLE printer, LPPRINTER_DEFAULTSW defaults);
  DWORD(WINAPI* StartDocPrinterW)(HANDLE printer, DWORD level, LPBYTE docInfo);
  BOOL(WINAPI* StartPagePrinter)(HANDLE printer);
  BOOL(WINAPI* WritePrinter)(HANDLE printer, LPVOID data, DWORD size, LPDWORD written);
  BOOL(WINAPI* EndPagePrinter)(HANDLE printer);
  BOOL(WINAPI* EndDocPrinter)(HANDLE printer);
  BOOL(WINAPI* ClosePrinter)(HANDLE printer);
  BOOL(WINAPI* EnumPrintersW)(DWORD flags, LPWSTR name, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
                              LPDWORD returned);
  BOOL(WINAPI* GetPrinterW)(HANDLE printer, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed);
};

// The bound functions; loaded once, safely from any number of threads. An
// error when winspool.drv or one of its functions is missing.
base::Result<const Winspool*> winspool();

// The names of the printers the flags select (PRINTER_ENUM_LOCAL, ...), in
// the spooler's order, empty names left out.
base::Result<std::vector<std::string>> printerNames(const Winspool& ws, DWORD flags);

// The name as the spooler lists it, for a printer installed here or
// connected by the user. Any other name could be a share on a host of a web
// page's choosing, which OpenPrinterW would contact with the user's
// credentials; it gets the spooler's own error for an unknown printer.
base::Result<std::wstring> listedPrinter(const Winspool& ws, const std::wstring& name);

// Closes a printer handle on every path.
class PrinterHandle {
 public:
  PrinterHandle(const Winspool& ws, HANDLE h) : ws_(ws), h_(h) {}
  ~PrinterHandle() { ws_.ClosePrinter(h_); }
  PrinterHandle(const PrinterHandle&) = delete;
  PrinterHandle& operator=(const PrinterHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  const Winspool& ws_;
  HANDLE h_;
};

}  // namespace printagent::printer
