// Jobs for printers installed in Windows: one RAW document through the print
// spooler, so the bytes reach the printer unchanged and no driver renders them.
#include <algorithm>
#include <limits>

#include "printagent/base/windows.h"
#include "printagent/printer/printer.h"
#include "printagent/printer/spooler.h"
#include "printagent/printer/winspool_windows.h"

namespace printagent::printer {

namespace {

// The guards are created in the order of the calls they undo, so they undo
// in reverse order on every path: page, then document, then the handle.
// Clean-up results are ignored.
class OpenDocument {
 public:
  OpenDocument(const Winspool& ws, HANDLE h) : ws_(ws), h_(h) {}
  ~OpenDocument() { ws_.EndDocPrinter(h_); }
  OpenDocument(const OpenDocument&) = delete;
  OpenDocument& operator=(const OpenDocument&) = delete;

 private:
  const Winspool& ws_;
  HANDLE h_;
};

class OpenPage {
 public:
  OpenPage(const Winspool& ws, HANDLE h) : ws_(ws), h_(h) {}
  ~OpenPage() { ws_.EndPagePrinter(h_); }
  OpenPage(const OpenPage&) = delete;
  OpenPage& operator=(const OpenPage&) = delete;

 private:
  const Winspool& ws_;
  HANDLE h_;
};

// One RAW document; documentStarted tells whether the queue holds one.
base::Error spoolJob(const Winspool& ws, const std::wstring& name, std::string_view data, bool& documentStarted) {
  std::wstring openName = name;
  HANDLE raw = nullptr;
  if (!ws.OpenPrinterW(openName.data(),  // printer name
                       &raw,             // handle to fill
                       nullptr)) {       // no defaults record
    return base::Error::wrap("open printer", base::lastWindowsError());
  }
  const PrinterHandle printer(ws, raw);

  wchar_t docName[] = L"Marvek Receipt";
  wchar_t dataType[] = L"RAW";
  DOC_INFO_1W doc{};
  doc.pDocName = docName;
  doc.pOutputFile = nullptr;  // to the printer, not to a file
  doc.pDatatype = dataType;
  if (ws.StartDocPrinterW(printer.get(), 1, reinterpret_cast<LPBYTE>(&doc)) == 0) {
    return base::Error::wrap("start doc", base::lastWindowsError());
  }
  const OpenDocument document(ws, printer.get());
  documentStarted = true;

  if (!ws.StartPagePrinter(printer.get())) return base::Error::wrap("start page", base::lastWindowsError());
  const OpenPage page(ws, printer.get());

  return writeAll(data, [&](const char* bytes, std::size_t size) {
    // One call takes at most a DWORD's worth; writeAll hands over the rest.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
    DWORD written = 0;
    if (!ws.WritePrinter(printer.get(), const_cast<char*>(bytes), chunk, &written)) {
      return WriteStep{0, base::lastWindowsError()};
    }
    return WriteStep{written, {}};
  });
}

}  // namespace

Delivery printUSB(const Target& target, std::string_view data) {
  const base::Result<std::wstring> wideName = base::toWide(target.name);
  if (!wideName.ok()) return Delivery::failed(wideName.error(), false);
  const base::Result<const Winspool*> bound = winspool();
  if (!bound.ok()) return Delivery::failed(bound.error(), false);
  const Winspool& ws = **bound;
  base::Result<std::wstring> listed = listedPrinter(ws, *wideName);
  if (!listed.ok()) return Delivery::failed(base::Error::wrap("open printer", listed.error()), false);

  bool documentStarted = false;
  if (base::Error err = spoolJob(ws, *listed, data, documentStarted)) return Delivery::failed(err, documentStarted);
  return Delivery::handedOver(true);  // the spooler accepted the whole document
}

}  // namespace printagent::printer
