// Child processes on Windows: CreateProcessW with a hidden window and no
// console, the program looked up on PATH with PATHEXT (never in the current
// folder), and only the handles meant for the child inherited.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "printagent/base/env.h"
#include "printagent/base/process.h"
#include "printagent/base/strings.h"
#include "printagent/base/windows.h"

namespace printagent::base {

namespace {

bool isFile(const std::string& path) {
  const auto w = toWide(path);
  if (!w.ok()) return false;
  const DWORD attrs = GetFileAttributesW(w->c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// "C:\dir" or "\\server\share"; "dir", "." and "\dir" depend on the current
// folder or drive.
bool isAbsolute(std::string_view dir) {
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  if (dir.size() >= 3 && dir[1] == ':' && isSep(dir[2])) return true;
  return dir.size() >= 2 && isSep(dir[0]) && isSep(dir[1]);
}

std::vector<std::string> executableExtensions() {
  std::string list = getEnv("PATHEXT");
  if (list.empty()) list = ".com;.exe;.bat;.cmd";
  std::vector<std::string> exts;
  for (const std::string& ext : split(toLower(list), ';')) {
    if (!ext.empty() && ext.front() == '.') exts.push_back(ext);
  }
  return exts;
}

bool hasExtension(const std::string& name, const std::vector<std::string>& exts) {
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || name.find_first_of("\\/", dot) != std::string::npos) return false;
  const std::string ext = toLower(name.substr(dot));
  for (const auto& e : exts) {
    if (e == ext) return true;
  }
  return false;
}

// The name as given when it already has an executable extension, else the
// name with the first extension that names a file.
std::optional<std::string> findExecutable(const std::string& base, const std::vector<std::string>& exts) {
  if (hasExtension(base, exts) && isFile(base)) return base;
  for (const auto& ext : exts) {
    if (isFile(base + ext)) return base + ext;
  }
  return std::nullopt;
}

Result<std::string> lookPath(const std::string& program) {
  const auto exts = executableExtensions();
  if (program.find_first_of(":\\/") != std::string::npos) {
    return findExecutable(program, exts).value_or(program);  // used as given
  }
  if (!program.empty()) {
    for (std::string dir : split(getEnv("PATH"), ';')) {
      if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
      if (!isAbsolute(dir)) continue;  // relative to the current folder
      if (auto found = findExecutable(joinPath(dir, program), exts)) return *found;
    }
    if (findExecutable(program, exts)) {
      return errorf("exec: %s: cannot run executable found relative to current directory",
                    quote(program).c_str());
    }
  }
  return errorf("exec: %s: executable file not found in %%PATH%%", quote(program).c_str());
}

// Restricts inheritance to the listed handles, so a child never receives a
// handle that another thread made inheritable at the same moment.
class InheritOnly {
 public:
  explicit InheritOnly(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  ~InheritOnly() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;

  Result<LPPROC_THREAD_ATTRIBUTE_LIST> attributes() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // asks for the size
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      return Error("attribute list: " + windowsErrorText(GetLastError()));
    }
    list_ = list;
    if (!UpdateProcThreadAttribute(list,                                // the list
                                   0,                                   // flags
                                   PROC_THREAD_ATTRIBUTE_HANDLE_LIST,   // attribute
                                   handles_.data(),                     // value
                                   handles_.size() * sizeof(HANDLE),    // value size
                                   nullptr, nullptr)) {                 // reserved
      return Error("attribute list: " + windowsErrorText(GetLastError()));
    }
    return list;
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

Result<OwnedHandle> openNullDevice(DWORD access) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = CreateFileW(L"NUL", access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE,  // others may use it too
                         &inheritable, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error("open NUL: " + windowsErrorText(GetLastError()));
  return OwnedHandle(h);
}

struct Child {
  OwnedHandle process;
  OwnedHandle thread;
};

// Creates the child with a hidden window, no console of its own and the
// given standard handles (which must be inheritable).
Result<Child> createHidden(const std::string& path, const std::string& program,
                           const std::vector<std::string>& args, HANDLE in, HANDLE out, DWORD extraFlags = 0) {
  const auto app = toWide(path);
  if (!app.ok()) return Error("fork/exec " + path + ": " + app.error().text());
  const auto line = toWide(windowsCommandLine(program, args));
  if (!line.ok()) return Error("fork/exec " + path + ": " + line.error().text());
  std::vector<wchar_t> commandLine(line->begin(), line->end());  // CreateProcessW may write to it
  commandLine.push_back(L'\0');

  InheritOnly inherit(in == out ? std::vector<HANDLE>{in} : std::vector<HANDLE>{in, out});
  auto attributes = inherit.attributes();
  if (!attributes.ok()) return Error("fork/exec " + path + ": " + attributes.error().text());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = out;
  startup.lpAttributeList = *attributes;

  PROCESS_INFORMATION info{};
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | extraFlags;
  if (!CreateProcessW(app->c_str(),          // the resolved program: no second search
                      commandLine.data(),    // argv[0] and the arguments, quoted
                      nullptr, nullptr,      // default process and thread security
                      TRUE,                  // inherit, limited to the handle list
                      flags,
                      nullptr,               // this process's environment
                      nullptr,               // this process's current folder
                      &startup.StartupInfo, &info)) {
    return Error("fork/exec " + path + ": " + windowsErrorText(GetLastError()));
  }
  return Child{OwnedHandle(info.hProcess), OwnedHandle(info.hThread)};
}

}  // namespace

namespace {

// Runs the program at path (argv[0] = program) and collects its output.
CommandOutput runProgram(const std::string& path, const std::string& program, const std::vector<std::string>& args) {
  // One pipe for both streams keeps them in the order they were written.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
    return {{}, Error("pipe: " + windowsErrorText(GetLastError()))};
  }
  OwnedHandle reader(readEnd);
  OwnedHandle writer(writeEnd);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);  // our end stays ours

  auto nul = openNullDevice(GENERIC_READ);
  if (!nul.ok()) return {{}, nul.error()};
  auto child = createHidden(path, program, args, nul->get(), writeEnd);
  writer.reset();  // the child holds the only write end, so reading ends when it does
  if (!child.ok()) return {{}, child.error()};

  CommandOutput result;
  Error readErr;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(readEnd, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = GetLastError();
      if (err != ERROR_BROKEN_PIPE) readErr = Error("read output: " + windowsErrorText(err));
      break;
    }
    result.output.append(buf, n);
  }

  WaitForSingleObject(child->process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(child->process.get(), &code)) {
    result.error = Error("wait: " + windowsErrorText(GetLastError()));
  } else if (code != 0) {
    result.error = errorf("exit status %lu", static_cast<unsigned long>(code));
  }
  if (!result.error) result.error = readErr;
  return result;
}

}  // namespace

CommandOutput runCommand(const std::string& program, const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path.ok()) return {{}, path.error()};
  return runProgram(*path, program, args);
}

CommandOutput runSystemCommand(const std::string& name, const std::vector<std::string>& args) {
  auto path = systemProgram(name + ".exe");
  if (!path.ok()) return {{}, path.error()};
  // The command line names the program as the user knows it ("certutil").
  CommandOutput run = runProgram(*path, name, args);
  run.output = oemToUtf8(run.output);
  return run;
}

struct DetachedChild::State {
  OwnedHandle process;
};

std::optional<std::string> DetachedChild::ended() const {
  if (!state_->process || WaitForSingleObject(state_->process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(state_->process.get(), &code)) return "ended";
  return "exit status " + std::to_string(code);
}

Result<DetachedChild> startDetached(const std::string& program, const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path.ok()) return path.error();
  auto nul = openNullDevice(GENERIC_READ | GENERIC_WRITE);
  if (!nul.ok()) return nul.error();
  auto child = createHidden(*path, program, args, nul->get(), nul->get());
  if (!child.ok()) return child.error();
  // Only the process handle is kept, to ask whether it has ended; the child
  // runs on and is never waited for.
  auto state = std::make_shared<DetachedChild::State>();
  state->process = std::move(child->process);
  return DetachedChild(std::move(state));
}

namespace {

// A job that ends its processes when its last handle closes, which happens
// when this process ends, however it ends.
Result<OwnedHandle> killOnCloseJob() {
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));  // default security, no name
  if (!job) return Error("job: " + windowsErrorText(GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return Error("job: " + windowsErrorText(GetLastError()));
  }
  return job;
}

}  // namespace

Result<ChildExit> runAttached(const std::string& path, const std::vector<std::string>& args,
                              const std::string& environment, const std::function<void(const std::string&)>& onLine) {
  const auto eq = environment.find('=');
  const auto name = toWide(environment.substr(0, eq));
  const auto value = toWide(eq == std::string::npos ? std::string() : environment.substr(eq + 1));
  if (!name.ok() || !value.ok()) return Error("environment: invalid text");
  // The child takes this process's environment as it is at creation.
  SetEnvironmentVariableW(name->c_str(), value->c_str());

  auto job = killOnCloseJob();
  if (!job.ok()) return job.error();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return Error("pipe: " + windowsErrorText(GetLastError()));
  OwnedHandle reader(readEnd);
  OwnedHandle writer(writeEnd);
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);  // our end stays ours
  auto nul = openNullDevice(GENERIC_READ);
  if (!nul.ok()) return nul.error();

  // Suspended until it is in the job, so not one instruction runs outside it.
  auto child = createHidden(path, path, args, nul->get(), writeEnd, CREATE_SUSPENDED);
  writer.reset();  // the child holds the only write end: reading ends when it does
  if (!child.ok()) return child.error();
  // A job inside a job that forbids it (before Windows 8) is refused: the
  // child then runs outside any job rather than not at all; ending the
  // program by name (taskkill /IM) still ends both.
  (void)AssignProcessToJobObject(job->get(), child->process.get());
  ResumeThread(child->thread.get());

  std::string pending;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(readEnd, buf, sizeof buf, &n, nullptr) || n == 0) break;
    pending.append(buf, n);
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      std::string line = pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      onLine(line);
    }
  }
  if (!pending.empty()) onLine(pending);

  WaitForSingleObject(child->process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(child->process.get(), &code)) return Error("wait: " + windowsErrorText(GetLastError()));
  ChildExit exit;
  exit.status = static_cast<int>(code);
  // 0xC0000005 and its kin: an exception nobody handled, or a fatal error
  // status the system ended the process with.
  exit.crashed = code >= 0xC0000000u;
  exit.text = base::strformat("exit status %lu", static_cast<unsigned long>(code));
  if (exit.crashed) exit.text += base::strformat(" (0x%08lX)", static_cast<unsigned long>(code));
  return exit;
}

bool dieWithParent(long) { return true; }

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

std::string executablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return fromWide(path);
    }
    path.resize(path.size() * 2);  // cut short: try a larger buffer
  }
}

}  // namespace printagent::base
