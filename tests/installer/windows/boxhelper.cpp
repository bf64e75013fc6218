// Test helper for the installer under wine (never shipped): finds message
// boxes by title, reports their text, closes them, and can hold the
// installer's lock.
//
//   boxhelper wait|close <title> <timeout-ms> [text-prefix]
//       waits for a box with that title (and text; "!text" for any other
//       text) and prints its text
//       (UTF-8); close then presses its OK button.
//   boxhelper absent <title> <ms> <text-prefix>
//       exits 0 when no such box shows within ms, else prints its text, 1.
//   boxhelper hold-lock <ms>
//       holds the installer's lock for ms, printing "held" once it has it.
//   boxhelper hold-file <path> <ms>
//       keeps the file open for ms without letting others delete or rename
//       it (as a virus scanner or a file viewer may), printing "held".
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

constexpr int kTextId = 0xFFFF;  // the static text of a message box

std::string utf8(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring boxText(HWND box) {
  wchar_t buf[4096] = {};
  GetDlgItemTextW(box, kTextId, buf, 4096);
  return buf;
}

struct Search {
  const wchar_t* title;
  const wchar_t* prefix;
  HWND found;
};

BOOL CALLBACK match(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<Search*>(param);
  wchar_t title[512] = {};
  GetWindowTextW(window, title, 512);
  if (std::wcscmp(title, search->title) != 0 || !IsWindowVisible(window)) return TRUE;
  if (search->prefix) {
    // "!text" matches a box whose text does not begin with text.
    const bool negate = search->prefix[0] == L'!';
    const bool begins = boxText(window).rfind(search->prefix + (negate ? 1 : 0), 0) == 0;
    if (begins == negate) return TRUE;
  }
  search->found = window;
  return FALSE;
}

HWND findBox(const wchar_t* title, const wchar_t* prefix, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    Search search{title, prefix, nullptr};
    EnumWindows(match, reinterpret_cast<LPARAM>(&search));
    if (search.found) return search.found;
    if (GetTickCount() - start >= timeoutMs) return nullptr;
    Sleep(20);
  }
}

void report(HWND box) {
  std::printf("%s", utf8(boxText(box)).c_str());
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // the texts' CR LF unchanged
  const bool close = argc >= 2 && std::wcscmp(argv[1], L"close") == 0;
  if (argc >= 4 && (close || std::wcscmp(argv[1], L"wait") == 0)) {
    HWND box = findBox(argv[2], argc >= 5 ? argv[4] : nullptr, static_cast<DWORD>(_wtoi(argv[3])));
    if (!box) return 1;
    Sleep(200);  // let the box finish drawing before it is read
    report(box);
    if (close) PostMessageW(box, WM_COMMAND, IDOK, 0);
    return 0;
  }
  if (argc >= 5 && std::wcscmp(argv[1], L"absent") == 0) {
    HWND box = findBox(argv[2], argv[4], static_cast<DWORD>(_wtoi(argv[3])));
    if (!box) return 0;
    report(box);
    return 1;
  }
  if (argc >= 3 && std::wcscmp(argv[1], L"hold-lock") == 0) {
    HANDLE lock = CreateMutexW(nullptr, FALSE, L"Global\\MarvekPrintAgentInstaller");
    if (!lock) return 1;
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(_wtoi(argv[2])));
    CloseHandle(lock);
    return 0;
  }
  if (argc >= 4 && std::wcscmp(argv[1], L"hold-file") == 0) {
    HANDLE file = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ /* no delete, so no rename */, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    std::printf("held\n");
    std::fflush(stdout);
    Sleep(static_cast<DWORD>(_wtoi(argv[3])));
    CloseHandle(file);
    return 0;
  }
  std::fprintf(stderr, "usage: boxhelper wait|close|absent|hold-lock|hold-file ...\n");
  return 2;
}
