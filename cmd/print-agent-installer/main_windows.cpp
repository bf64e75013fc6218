// The installer's entry: one installer per machine, a wait box while the
// install procedure runs, then the outcome in a message box. Exit code 0 on
// success, 1 otherwise.
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "agent_image.h"
#include "elevation.h"
#include "printagent/base/windows.h"
#include "printagent/wininstall/install.h"

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kTitle = L"Marvek Print Agent";
constexpr const wchar_t* kLockName = L"Global\\MarvekPrintAgentInstaller";
constexpr const wchar_t* kBusyText =
    L"Installation is already in progress.\r\n\r\nPlease wait for the other installer to finish.";
constexpr const wchar_t* kWaitText =
    L"Installing Marvek Print Agent...\r\n\r\nPlease wait 1-3 minutes.\r\n"
    L"Windows Security (Antimalware) may use high CPU while scanning \u2014 this is normal.\r\n\r\n"
    L"Do not double-click the installer again.";
constexpr auto kWaitBoxDelay = 100ms;

constexpr auto kCloseRetry = 50ms;
constexpr auto kCloseLimit = 10s;
constexpr const wchar_t* kAdminText =
    L"Marvek Print Agent needs administrator rights to install.\r\n\r\n"
    L"Right-click the installer and choose \"Run as administrator\".";

// user32, loaded from the system folder the first time a box is needed.
struct User32 {
  int(WINAPI* messageBox)(HWND, LPCWSTR, LPCWSTR, UINT) = nullptr;
  BOOL(WINAPI* enumThreadWindows)(DWORD, WNDENUMPROC, LPARAM) = nullptr;
  int(WINAPI* getClassName)(HWND, LPWSTR, int) = nullptr;
  BOOL(WINAPI* postMessage)(HWND, UINT, WPARAM, LPARAM) = nullptr;
};

const User32& user32() {
  static const User32 fns = [] {
    User32 f;
    // A missing function stays null and its box is skipped: box failures are ignored.
    if (auto dll = printagent::base::SystemLibrary::load("user32.dll"); dll.ok()) {
      (void)dll->bind("MessageBoxW", f.messageBox);
      (void)dll->bind("EnumThreadWindows", f.enumThreadWindows);
      (void)dll->bind("GetClassNameW", f.getClassName);
      (void)dll->bind("PostMessageW", f.postMessage);
    }
    return f;
  }();
  return fns;
}

// Blocks until the box is closed; which button and any failure are ignored.
void showMessage(const wchar_t* title, const wchar_t* text, bool isError) {
  if (!user32().messageBox) return;
  user32().messageBox(nullptr /* no owner */, text, title, isError ? MB_ICONERROR : MB_ICONINFORMATION);
}

// Presses OK on every message box of one of our threads. Windows of other
// programs, such as a second installer's box of the same title, are never
// touched.
void closeThreadBoxes(DWORD threadId) {
  const User32& u = user32();
  if (!u.enumThreadWindows || !u.getClassName || !u.postMessage) return;
  u.enumThreadWindows(
      threadId,
      [](HWND window, LPARAM) -> BOOL {
        wchar_t className[16] = {};
        user32().getClassName(window, className, 16);
        if (std::wstring_view(className) == L"#32770") {  // the dialog class of a message box
          user32().postMessage(window, WM_COMMAND, IDOK, 0);
        }
        return TRUE;
      },
      0);
}

// The machine-wide lock: the named mutex existing is the lock; it is never
// waited on or owned, and vanishes with its last handle.
class InstallerLock {
 public:
  InstallerLock() {
    SetLastError(ERROR_SUCCESS);
    HANDLE handle = CreateMutexW(nullptr /* default security */, FALSE /* not owned */, kLockName);
    if (!handle) return;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(handle);
      return;
    }
    handle_ = handle;
  }
  ~InstallerLock() {
    if (handle_) CloseHandle(handle_);
  }
  InstallerLock(const InstallerLock&) = delete;
  InstallerLock& operator=(const InstallerLock&) = delete;

  bool acquired() const { return handle_ != nullptr; }

 private:
  HANDLE handle_ = nullptr;
};

// The wait box, shown on a thread of its own after a short delay so a quick
// failure does not flash it. Dismissing stops a box not shown yet, or closes
// the shown one by its thread and returns once it is gone.
class WaitBox {
 public:
  WaitBox() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] {
      {
        std::unique_lock lock(state->mutex);
        if (state->changed.wait_for(lock, kWaitBoxDelay, [&] { return state->phase != Phase::Pending; })) return;
        state->phase = Phase::Showing;
        state->threadId = GetCurrentThreadId();
      }
      showMessage(kTitle, kWaitText, false);
      std::lock_guard lock(state->mutex);
      state->phase = Phase::Closed;
      state->changed.notify_all();
    });
  }
  ~WaitBox() { dismiss(); }
  WaitBox(const WaitBox&) = delete;
  WaitBox& operator=(const WaitBox&) = delete;

  // Runs once; later calls do nothing.
  void dismiss() {
    std::call_once(once_, [this] {
      bool gone = true;
      {
        std::unique_lock lock(state_->mutex);
        if (state_->phase == Phase::Pending) {
          state_->phase = Phase::Dismissed;
          state_->changed.notify_all();
        } else {
          // The box may be a moment from existing, and a close that arrives
          // before it runs its loop can be lost: ask until it has returned.
          const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
          while (state_->phase != Phase::Closed && std::chrono::steady_clock::now() < deadline) {
            const DWORD threadId = state_->threadId;
            lock.unlock();
            closeThreadBoxes(threadId);
            lock.lock();
            state_->changed.wait_for(lock, kCloseRetry, [&] { return state_->phase == Phase::Closed; });
          }
          gone = state_->phase == Phase::Closed;
        }
      }
      // A box that would not close is left to the end of the process.
      if (gone) {
        thread_.join();
      } else {
        thread_.detach();
      }
    });
  }

 private:
  enum class Phase { Pending, Showing, Closed, Dismissed };
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    Phase phase = Phase::Pending;
    DWORD threadId = 0;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::once_flag once_;
};

std::wstring wide(const std::string& utf8) {
  auto text = printagent::base::toWide(utf8);
  return text.ok() ? *text : L"(text cannot be shown)";
}

}  // namespace

int main() {
  // No OpenSSL configuration file is read, wherever one may lie.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

  // Before anything is touched. Wine reports every token as elevated, so
  // the check is an object of its own that a test build replaces.
  if (!printagent::installer::hasAdministratorRights()) {
    showMessage(kTitle, kAdminText, true);
    return 1;
  }

  InstallerLock lock;
  if (!lock.acquired()) {
    showMessage(kTitle, kBusyText, true);
    return 1;
  }

  WaitBox wait;
  printagent::base::Result<std::string> result = printagent::wininstall::Install(printagent::installer::agentImage());
  // The final box has the same title, so the wait box goes first.
  wait.dismiss();

  if (!result.ok()) {
    const std::string text = "Install failed:\r\n\r\n" + result.error().text() + "\r\n\r\nDetails were saved to:\r\n" +
                             printagent::wininstall::InstallLogPath();
    showMessage(kTitle, wide(text).c_str(), true);
    return 1;
  }
  showMessage(kTitle, wide(*result).c_str(), false);
  return 0;
}
