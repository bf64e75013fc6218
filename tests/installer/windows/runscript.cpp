// Test helper for the installer under wine (never shipped): runs a batch
// file the way Windows starts one for a task, cmd.exe /c ""<script>"", with
// some variables changed first (wine sets the profile folders itself when a
// program starts from Linux, so the test cannot set them from outside).
//
//   runscript <script.cmd> [NAME=VALUE]...
//       exits with cmd's exit code, or 100 when cmd cannot be started.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  for (int i = 2; i < argc; ++i) {
    std::wstring assignment = argv[i];
    const auto eq = assignment.find(L'=');
    if (eq == std::wstring::npos) return 2;
    SetEnvironmentVariableW(assignment.substr(0, eq).c_str(), assignment.substr(eq + 1).c_str());
  }
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  const std::wstring cmd = std::wstring(system) + L"\\cmd.exe";
  std::wstring line = L"cmd.exe /c \"\"" + std::wstring(argv[1]) + L"\"\"";

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(cmd.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return 100;
  }
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}
