// Stand-in for schtasks, taskkill, netsh and certutil in the installer's
// wine tests (never shipped). Built once per name; each run appends its
// name and arguments to the file MARVEK_STUB_LOG names, one line per run,
// fields separated by 0x1F. certutil also adds the certificate to the
// chosen Root store and taskkill ends the running agents, so the
// installation works as it would with the real commands.
#include <windows.h>
#include <wincrypt.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring programName() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring name = path;
  name = name.substr(name.find_last_of(L"\\/") + 1);
  if (name.size() > 4) name.resize(name.size() - 4);  // .exe
  for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
  return name;
}

void record(int argc, wchar_t** argv, const std::wstring& name) {
  wchar_t logPath[MAX_PATH] = {};
  if (!GetEnvironmentVariableW(L"MARVEK_STUB_LOG", logPath, MAX_PATH)) return;
  std::string line = utf8(name.c_str());
  for (int i = 1; i < argc; ++i) line += '\x1f' + utf8(argv[i]);
  line += '\n';
  FILE* log = _wfopen(logPath, L"ab");
  if (!log) return;
  std::fwrite(line.data(), 1, line.size(), log);
  std::fclose(log);
}

// certutil -addstore -f [-user] Root <file>
int addToRootStore(int argc, wchar_t** argv) {
  bool user = false;
  for (int i = 1; i < argc; ++i) user = user || std::wcscmp(argv[i], L"-user") == 0;
  FILE* file = _wfopen(argv[argc - 1], L"rb");
  if (!file) return 2;
  std::string pem;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) pem.append(buf, n);
  std::fclose(file);
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) return 3;
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   user ? CERT_SYSTEM_STORE_CURRENT_USER : CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) return 4;
  const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  if (!added) return 5;
  std::printf("CertUtil: -addstore command completed successfully.\n");
  return 0;
}

// taskkill /F /IM <image>
int killImage(const wchar_t* image) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int killed = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, image) != 0) continue;
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID)) {
      if (TerminateProcess(process, 1)) ++killed;
      WaitForSingleObject(process, 5000);
      CloseHandle(process);
    }
  }
  CloseHandle(snapshot);
  if (killed == 0) {
    std::printf("ERROR: The process \"%s\" not found.\n", utf8(image).c_str());
    return 128;
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring name = programName();
  record(argc, argv, name);
  if (name == L"certutil" && argc >= 2) return addToRootStore(argc, argv);
  if (name == L"taskkill" && argc >= 4) return killImage(argv[argc - 1]);
  return 0;
}
