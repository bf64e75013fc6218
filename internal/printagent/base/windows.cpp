#include "printagent/base/windows.h"

#include <algorithm>
#include <climits>
#include <string>

#include "printagent/base/env.h"
#include "printagent/base/unicode.h"

namespace printagent::base {

namespace {

constexpr DWORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr DWORD kSystemLanguage = 0;  // neutral: the system picks the user's language

// The system's text for code in one language; empty when it has none there.
std::string systemMessage(DWORD code, DWORD language) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr,                            // source: the system's table
      code,                               // message id
      language,                           // language id
      reinterpret_cast<LPWSTR>(&buffer),  // allocated by the call
      0,                                  // minimum size
      nullptr);                           // no inserts
  if (n == 0 || buffer == nullptr) return {};
  std::wstring_view text(buffer, n);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string utf8 = fromWide(text);
  LocalFree(buffer);
  return utf8;
}

}  // namespace

Result<std::wstring> toWide(std::string_view utf8) {
  auto u16 = utf8ToUtf16(utf8);
  if (!u16.ok()) return u16.error();
  return std::wstring(reinterpret_cast<const wchar_t*>(u16->data()), u16->size());
}

std::string fromWide(std::wstring_view wide) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::string fromWide(const wchar_t* wide) { return wide == nullptr ? std::string() : fromWide(std::wstring_view(wide)); }

std::string codePageToUtf8(std::string_view bytes, UINT codePage) {
  if (bytes.empty()) return {};
  // Console output never comes near int's range; cut rather than overflow.
  const int inLen = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
  const int n = MultiByteToWideChar(codePage, 0, bytes.data(), inLen, nullptr, 0);
  if (n <= 0) return fromWide(L"\uFFFD");  // an unknown code page: nothing can be read
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), inLen, wide.data(), n);
  return fromWide(wide);
}

std::string oemToUtf8(std::string_view bytes) { return codePageToUtf8(bytes, GetOEMCP()); }

std::string windowsErrorText(DWORD code) {
  std::string text = systemMessage(code, kUsEnglish);
  if (text.empty()) text = systemMessage(code, kSystemLanguage);
  if (text.empty()) text = "winapi error #" + std::to_string(code);
  return text;
}

Result<SystemLibrary> SystemLibrary::load(const char* dll) {
  auto wide = toWide(dll);
  if (!wide.ok()) return Error::wrap(std::string("load ") + dll, wide.error());
  const HMODULE module = LoadLibraryExW(wide->c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return Error::wrap(std::string("load ") + dll, lastWindowsError());
  return SystemLibrary(dll, module);
}

Result<FARPROC> SystemLibrary::procAddress(const char* function) const {
  const FARPROC proc = GetProcAddress(module_, function);
  if (proc == nullptr) return Error::wrap("load " + name_ + " " + function, lastWindowsError());
  return proc;
}

Result<std::string> systemDirectory() {
  wchar_t buffer[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(buffer, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return Error::wrap("system directory", lastWindowsError());
  return fromWide(std::wstring_view(buffer, n));
}

Result<std::string> systemProgram(std::string_view fileName) {
  auto dir = systemDirectory();
  if (!dir.ok()) return dir.error();
  return joinPath(*dir, fileName);
}

}  // namespace printagent::base
