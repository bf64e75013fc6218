// The installer's entry: one installer per machine, a wait box while the
// install procedure runs, then the outcome in a message box. Exit code 0 on
// success, 1 otherwise.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent_image.h"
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

// user32, loaded from the system folder the first time a box is needed.
struct User32 {
  int(WINAPI* messageBox)(HWND, LPCWSTR, LPCWSTR, UINT) = nullptr;
  HWND(WINAPI* findWindow)(LPCWSTR, LPCWSTR) = nullptr;
  BOOL(WINAPI* postMessage)(HWND, UINT, WPARAM, LPARAM) = nullptr;
};

const User32& user32() {
  static const User32 fns = [] {
    User32 f;
    // A missing function stays null and its box is skipped: box failures are ignored.
    if (auto dll = printagent::base::SystemLibrary::load("user32.dll"); dll.ok()) {
      (void)dll->bind("MessageBoxW", f.messageBox);
      (void)dll->bind("FindWindowW", f.findWindow);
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

// Asks the box with this title to close, without waiting for it. True when
// a window was found.
bool dismissMessageBox(const wchar_t* title) {
  if (!user32().findWindow || !user32().postMessage) return false;
  HWND window = user32().findWindow(nullptr /* any class */, title);
  if (!window) return false;
  user32().postMessage(window, WM_CLOSE, 0, 0);
  return true;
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
// failure does not flash it. Dismissing also stops a box not shown yet.
class WaitBox {
 public:
  WaitBox() : state_(std::make_shared<std::atomic<State>>(State::Pending)) {
    std::thread([state = state_] {
      std::this_thread::sleep_for(kWaitBoxDelay);
      State expected = State::Pending;
      if (!state->compare_exchange_strong(expected, State::Showing)) return;  // dismissed first
      showMessage(kTitle, kWaitText, false);
      state->store(State::Closed);
    }).detach();
  }
  ~WaitBox() { dismiss(); }
  WaitBox(const WaitBox&) = delete;
  WaitBox& operator=(const WaitBox&) = delete;

  // Runs once; later calls do nothing.
  void dismiss() {
    std::call_once(once_, [this] {
      State expected = State::Pending;
      if (state_->compare_exchange_strong(expected, State::Dismissed)) return;  // never shown
      // The thread is showing the box: its window may be a moment from
      // existing, so look for it briefly.
      for (int i = 0; i < 50 && state_->load() == State::Showing; ++i) {
        if (dismissMessageBox(kTitle)) return;
        std::this_thread::sleep_for(10ms);
      }
    });
  }

 private:
  enum class State { Pending, Showing, Closed, Dismissed };
  std::shared_ptr<std::atomic<State>> state_;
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
