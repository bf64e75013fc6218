// Stand-in for schtasks, taskkill, netsh and certutil in the installer's
// wine tests (never shipped), placed in the prefix's system32 in place of
// wine's own. Built once per name; each run appends its name and arguments
// to the file MARVEK_STUB_LOG names, one line per run, fields separated by
// 0x1F. Each does what the installer relies on:
//   schtasks /Create  takes the program of /TR as Task Scheduler does (the
//                     quoted first word, else up to the first space) and
//                     fails unless that file exists; the task is kept in
//                     <log>.tasks, which /Query and /End read: a missing
//                     task fails them with exit status 1;
//   taskkill          ends the running agents;
//   certutil          adds the certificate to the chosen Root store, or, with
//                     MARVEK_STUB_CERTUTIL=refuse, fails with a French text
//                     in the OEM code page, as a French Windows prints it;
//                     -store [-user] Root <name> looks the subject up and
//                     fails with CRYPT_E_NOT_FOUND as its (negative) status;
//   netsh             keeps the firewall rules by name in <log>.firewall,
//                     one a line; deleting or showing a missing rule fails
//                     with exit status 1. Without an
//                     absolute MARVEK_STUB_LOG it refuses: the rules file
//                     must land in the test's folder, never the current one.
#include <windows.h>
#include <wincrypt.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <sstream>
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

std::wstring environment(const wchar_t* name) {
  wchar_t value[MAX_PATH] = {};
  return GetEnvironmentVariableW(name, value, MAX_PATH) ? value : L"";
}

std::vector<std::string> readNames(const std::wstring& file) {
  std::vector<std::string> names;
  std::ifstream in(file.c_str(), std::ios::binary);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

void writeNames(const std::wstring& file, const std::vector<std::string>& names) {
  std::ofstream out(file.c_str(), std::ios::binary | std::ios::trunc);
  for (const std::string& n : names) out << n << '\n';
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool isAbsolute(const std::wstring& path) {
  const bool drive = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  return drive || path.starts_with(L"\\\\");
}

std::string argumentAfter(int argc, wchar_t** argv, const wchar_t* option) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (_wcsicmp(argv[i], option) == 0) return utf8(argv[i + 1]);
  }
  return "";
}

// schtasks /Query|/End /TN <name>
int useTask(int argc, wchar_t** argv) {
  const std::wstring log = environment(L"MARVEK_STUB_LOG");
  if (!isAbsolute(log) || !contains(readNames(log + L".tasks"), argumentAfter(argc, argv, L"/TN"))) {
    std::printf("ERROR: The system cannot find the file specified.\n");
    return 1;
  }
  std::printf(_wcsicmp(argv[1], L"/End") == 0 ? "SUCCESS: The scheduled task was terminated.\n"
                                              : "TaskName                                 Status\n");
  return 0;
}

// schtasks /Create ... /TR <command line> ...
int createTask(int argc, wchar_t** argv) {
  std::wstring command;
  for (int i = 1; i + 1 < argc; ++i) {
    if (_wcsicmp(argv[i], L"/TR") == 0) command = argv[i + 1];
  }
  std::wstring program;
  if (!command.empty() && command[0] == L'"') {
    program = command.substr(1, command.find(L'"', 1) - 1);
  } else {
    program = command.substr(0, command.find(L' '));
  }
  const DWORD attributes = GetFileAttributesW(program.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    std::printf("ERROR: The task's program \"%s\" does not exist.\n", utf8(program.c_str()).c_str());
    return 1;
  }
  const std::wstring log = environment(L"MARVEK_STUB_LOG");
  if (isAbsolute(log)) {
    std::vector<std::string> tasks = readNames(log + L".tasks");
    const std::string name = argumentAfter(argc, argv, L"/TN");
    if (!contains(tasks, name)) tasks.push_back(name);
    writeNames(log + L".tasks", tasks);
  }
  std::printf("SUCCESS: The scheduled task \"MarvekPrintAgent\" has successfully been created.\n");
  return 0;
}

// netsh advfirewall firewall add|delete rule name=<name> ...
int firewallRule(wchar_t** argv) {
  const std::wstring log = environment(L"MARVEK_STUB_LOG");
  if (!isAbsolute(log)) {
    std::printf("stand-in netsh: MARVEK_STUB_LOG must name a file in the test's folder; nothing written\n");
    return 1;
  }
  const std::wstring rules = log + L".firewall";
  std::vector<std::string> names = readNames(rules);
  const std::string name = utf8(argv[5]);
  const std::wstring operation = argv[3];
  if (operation != L"add" && !contains(names, name)) {
    std::printf("\nNo rules match the specified criteria.\n\n");
    return 1;
  }
  if (operation == L"show") {
    std::printf("\nRule Name:                            %s\n", name.substr(name.find('=') + 1).c_str());
    return 0;
  }
  if (operation == L"add") names.push_back(name);
  if (operation == L"delete") std::erase(names, name);
  writeNames(rules, names);
  std::printf("Ok.\n\n");
  return 0;
}

// certutil -store [-user] Root <name>
int findInRootStore(int argc, wchar_t** argv) {
  bool user = false;
  for (int i = 1; i < argc; ++i) user = user || std::wcscmp(argv[i], L"-user") == 0;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   user ? CERT_SYSTEM_STORE_CURRENT_USER : CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  PCCERT_CONTEXT found =
      store ? CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, argv[argc - 1], nullptr)
            : nullptr;
  if (found) CertFreeCertificateContext(found);
  if (store) CertCloseStore(store, 0);
  if (!found) {
    std::printf("CertUtil: -store command FAILED: 0x80092004 (-2146885628 CRYPT_E_NOT_FOUND)\n");
    return static_cast<int>(0x80092004u);
  }
  std::printf("CertUtil: -store command completed successfully.\n");
  return 0;
}

// certutil -addstore -f [-user] Root <file>
int addToRootStore(int argc, wchar_t** argv) {
  if (environment(L"MARVEK_STUB_CERTUTIL") == L"refuse") {
    // "Accès refusé." in code page 850 or 437: è is 0x8A, é is 0x82.
    std::fputs("CertUtil: -addstore : la commande a \x82" "chou\x82. Acc\x8As refus\x82.\n", stdout);
    return 5;
  }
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
  if (name == L"certutil" && argc >= 4 && (std::wcscmp(argv[1], L"-store") == 0 || std::wcscmp(argv[2], L"-store") == 0)) {
    return findInRootStore(argc, argv);
  }
  if (name == L"certutil" && argc >= 2) return addToRootStore(argc, argv);
  if (name == L"taskkill" && argc >= 4) return killImage(argv[argc - 1]);
  if (name == L"schtasks" && argc >= 2 && _wcsicmp(argv[1], L"/Create") == 0) return createTask(argc, argv);
  if (name == L"schtasks" && argc >= 4 && (_wcsicmp(argv[1], L"/Query") == 0 || _wcsicmp(argv[1], L"/End") == 0)) {
    return useTask(argc, argv);
  }
  if (name == L"netsh" && argc >= 6) return firewallRule(argv);
  return 0;
}
