// The Windows helpers every _windows file shares, each defined once: text
// conversion to and from the system's encodings, the system's error texts,
// an owned handle, functions bound from a DLL of the system folder, and
// paths of programs in that folder.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "printagent/base/error.h"

namespace printagent::base {

// UTF-8 to UTF-16 for a Windows call; a NUL inside would cut the text short
// there, so it fails with "invalid argument".
Result<std::wstring> toWide(std::string_view utf8);

// UTF-16 from Windows to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string fromWide(std::wstring_view wide);
// The same for a NUL-terminated string; null gives "".
std::string fromWide(const wchar_t* wide);

// Bytes in a Windows code page to UTF-8. Console programs (schtasks,
// certutil, netsh) write in the OEM code page: oemToUtf8 reads their output.
std::string codePageToUtf8(std::string_view bytes, UINT codePage);
std::string oemToUtf8(std::string_view bytes);

// The system's text for a Windows error code: US English when the system
// has it, else its own language; line breaks at the end removed; else
// "winapi error #<code>". Always UTF-8, whatever the ANSI code page.
std::string windowsErrorText(DWORD code);
inline Error windowsError(DWORD code) { return Error(windowsErrorText(code)); }
// windowsError of the calling thread's last error; read it right after the call.
inline Error lastWindowsError() { return windowsError(GetLastError()); }

// Closes the handle when it goes out of scope. Null and
// INVALID_HANDLE_VALUE both mean "none".
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : h_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.release();
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (*this) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A DLL loaded from the system folder only (never the current or program
// folder), kept loaded for the life of the process, and its functions bound
// by name. Errors read "load <dll>: ..." and "load <dll> <function>: ...".
class SystemLibrary {
 public:
  static Result<SystemLibrary> load(const char* dll);

  // Binds the function to out; on failure out stays untouched.
  template <class Fn>
  Error bind(const char* function, Fn& out) const {
    auto proc = procAddress(function);
    if (!proc.ok()) return proc.error();
    // GetProcAddress's generic pointer goes through void(*)(), the
    // documented way to reach the real signature.
    out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(*proc));
    return {};
  }

 private:
  SystemLibrary(std::string name, HMODULE module) : name_(std::move(name)), module_(module) {}
  Result<FARPROC> procAddress(const char* function) const;

  std::string name_;
  HMODULE module_ = nullptr;
};

// The system folder ("C:\Windows\System32").
Result<std::string> systemDirectory();
// A program of the system folder by its full path ("...\System32\schtasks.exe"),
// so that an elevated process never runs a program planted on PATH.
Result<std::string> systemProgram(std::string_view fileName);

}  // namespace printagent::base
