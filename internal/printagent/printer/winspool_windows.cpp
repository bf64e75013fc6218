#include "printagent/printer/winspool_windows.h"

#include <mutex>
#include <string>

#include "printagent/base/unicode.h"

namespace printagent::printer {

namespace {

constexpr DWORD kUsEnglish = 0x0409;
constexpr DWORD kLanguageNeutral = 0;

struct Binding {
  Winspool functions{};
  base::Error error;
};

// Looks one function up; GetProcAddress's generic pointer goes through
// void(*)() so the compiler accepts the cast to the real signature.
template <class Fn>
bool bind(HMODULE module, const char* name, Fn* out, base::Error* error) {
  const FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) {
    *error = base::Error::wrap(std::string("load winspool.drv ") + name, lastWindowsError());
    return false;
  }
  *out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
  return true;
}

Binding load() {
  Binding b;
  // Only from the system folder, never from the current or program folder.
  const HMODULE module = LoadLibraryExW(L"winspool.drv", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    b.error = base::Error::wrap("load winspool.drv", lastWindowsError());
    return b;
  }
  Winspool& f = b.functions;
  const bool ok = bind(module, "OpenPrinterW", &f.OpenPrinterW, &b.error) &&
                  bind(module, "StartDocPrinterW", &f.StartDocPrinterW, &b.error) &&
                  bind(module, "StartPagePrinter", &f.StartPagePrinter, &b.error) &&
                  bind(module, "WritePrinter", &f.WritePrinter, &b.error) &&
                  bind(module, "EndPagePrinter", &f.EndPagePrinter, &b.error) &&
                  bind(module, "EndDocPrinter", &f.EndDocPrinter, &b.error) &&
                  bind(module, "ClosePrinter", &f.ClosePrinter, &b.error) &&
                  bind(module, "EnumPrintersW", &f.EnumPrintersW, &b.error);
  (void)ok;  // b.error says which one failed
  return b;  // the module stays loaded for the life of the process
}

// The system's text for code in one language; empty when it has none.
std::string systemMessage(DWORD code, DWORD language) {
  wchar_t buffer[1024];
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr,   // source: the system's table
                                 code,      // message id
                                 language,  // language id
                                 buffer, sizeof buffer / sizeof buffer[0],
                                 nullptr);  // no inserts
  std::u16string text(reinterpret_cast<const char16_t*>(buffer), n);
  while (!text.empty() && (text.back() == u'\r' || text.back() == u'\n')) text.pop_back();
  return base::utf16ToUtf8(text);
}

}  // namespace

base::Result<const Winspool*> winspool() {
  static std::once_flag once;
  static Binding binding;
  std::call_once(once, [] { binding = load(); });
  if (binding.error) return binding.error;
  return &binding.functions;
}

base::Error windowsError(DWORD code) {
  std::string text = systemMessage(code, kUsEnglish);
  if (text.empty()) text = systemMessage(code, kLanguageNeutral);
  if (text.empty()) text = "winapi error #" + std::to_string(code);
  return base::Error(text);
}

}  // namespace printagent::printer
