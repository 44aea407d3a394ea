// A test helper for Windows: starts a program, waits until it listens on a loopback port, holds a
// client connection to it, sends it one console control event and tells how the program ended.
//   console_events.exe EVENT ROUTE PORT COMMAND_LINE
// EVENT is c, break, close, logoff or shutdown. ROUTE is console: GenerateConsoleCtrlEvent in a
// console this helper makes and the program shares (Ctrl-C to the whole console, Ctrl-Break to
// the program's own process group); or handlers: a thread started in the program at kernel32's
// CtrlRoutine, which is how the console system runs a program's handlers for each event.
// Prints "ended with 0xXXXXXXXX after N ms" and exits 0; exits 1 when the program did not end
// within 10 s (it is ended then) or could not be started; 77 when the route cannot deliver the
// event here, with the reason.
// Windows' headers need one another in this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

constexpr DWORD kEndWithinMs = 10'000;
constexpr int kSkipped = 77;

// The helper stays through the Ctrl-C it sends to the whole console.
BOOL WINAPI stay(DWORD) { return TRUE; }

// A client connection to 127.0.0.1:port, or INVALID_SOCKET.
SOCKET connectLoopback(int port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s != INVALID_SOCKET && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  if (s != INVALID_SOCKET) ::closesocket(s);
  return INVALID_SOCKET;
}

bool eventNamed(const wchar_t* name, DWORD& event) {
  const struct {
    const wchar_t* name;
    DWORD event;
  } events[] = {{L"c", CTRL_C_EVENT},
                {L"break", CTRL_BREAK_EVENT},
                {L"close", CTRL_CLOSE_EVENT},
                {L"logoff", CTRL_LOGOFF_EVENT},
                {L"shutdown", CTRL_SHUTDOWN_EVENT}};
  for (const auto& e : events) {
    if (std::wcscmp(name, e.name) == 0) {
      event = e.event;
      return true;
    }
  }
  return false;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  DWORD event = 0;
  const std::wstring route = argc == 5 ? argv[2] : L"";
  if (argc != 5 || !eventNamed(argv[1], event) || (route != L"console" && route != L"handlers")) {
    std::printf(
        "usage: console_events.exe c|break|close|logoff|shutdown console|handlers PORT "
        "COMMAND_LINE\n");
    return 2;
  }
  if (route == L"console" && event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    std::printf("not delivered: GenerateConsoleCtrlEvent sends Ctrl-C and Ctrl-Break only\n");
    return kSkipped;
  }
  const int port = _wtoi(argv[3]);
  std::wstring command = argv[4];
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);

  // A console of its own (Wine started from a script gives none), which the program inherits.
  if (route == L"console") {
    ::FreeConsole();
    ::AllocConsole();
    ::SetConsoleCtrlHandler(stay, TRUE);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The console's Ctrl-Break goes to a process group: the program leads one of its own. (Wine
  // runs no handler of a group's leader for a Ctrl-Break sent to it the other way.)
  const DWORD flags =
      route == L"console" && event == CTRL_BREAK_EVENT ? CREATE_NEW_PROCESS_GROUP : 0;
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                        &si, &pi)) {
    std::printf("could not start the program (error %lu)\n", ::GetLastError());
    return 1;
  }
  SOCKET client = INVALID_SOCKET;
  for (int i = 0; i < 300 && client == INVALID_SOCKET; i++) {
    if (::WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) break;
    client = connectLoopback(port);
    if (client == INVALID_SOCKET) ::Sleep(100);
  }
  if (client == INVALID_SOCKET) {
    std::printf("the program never listened on port %d\n", port);
    ::TerminateProcess(pi.hProcess, 1);
    return 1;
  }

  bool sent = false;
  DWORD error = 0;
  if (route == L"console") {
    sent = ::GenerateConsoleCtrlEvent(event, event == CTRL_C_EVENT ? 0 : pi.dwProcessId);
  } else {
    // kernel32 sits at the same address in every process of a session.
    auto* routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
    HANDLE thread =
        routine ? ::CreateRemoteThread(pi.hProcess, nullptr, 0, routine,
                                       reinterpret_cast<void*>(ULONG_PTR{event}), 0, nullptr)
                : nullptr;
    sent = thread != nullptr;
    if (thread) ::CloseHandle(thread);
  }
  if (!sent) {
    error = ::GetLastError();
    ::TerminateProcess(pi.hProcess, 1);
    std::printf(
        "not delivered: %s failed (error %lu)\n",
        route == L"console" ? "GenerateConsoleCtrlEvent" : "CreateRemoteThread at CtrlRoutine",
        error);
    return kSkipped;
  }
  const ULONGLONG start = ::GetTickCount64();
  const DWORD waited = ::WaitForSingleObject(pi.hProcess, kEndWithinMs);
  const ULONGLONG took = ::GetTickCount64() - start;
  ::closesocket(client);
  if (waited != WAIT_OBJECT_0) {
    std::printf("still running %lu ms after the event\n", kEndWithinMs);
    ::TerminateProcess(pi.hProcess, 1);
    return 1;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  std::printf("ended with 0x%08lX after %llu ms\n", code, took);
  return 0;
}
