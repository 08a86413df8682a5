#pragma once
// Runs this test program once more as a child process, which does one thing chosen by an
// environment variable before any test runs, so that a test can see what the platform does
// with the standard handles, the current directory or the program's own path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/windows/UniqueHandle.h"
#include "platform/windows/WideText.h"
#include "platform/windows/Win32.h"

namespace dbrefresh::test {

// The variable that names the child's action.
inline constexpr char kChildActionVariable[] = "DBREFRESH_TEST_CHILD_ACTION";

// The action this process was started for, if it is such a child.
inline std::optional<std::string> ChildAction() {
  const char* action = std::getenv(kChildActionVariable);
  if (action == nullptr) return std::nullopt;
  return std::string(action);
}

// Writes `bytes` to the standard handle `which` as they are.
inline void WriteRaw(DWORD which, std::string_view bytes) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
              nullptr);
}

// The full path of this program.
inline std::wstring ThisProgram() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// A handle that a child may inherit.
inline UniqueHandle Inheritable(HANDLE handle) {
  HANDLE copy = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  return UniqueHandle(copy);
}

// Both ends of an anonymous pipe.
struct Pipe {
  UniqueHandle read;
  UniqueHandle write;
};
inline Pipe MakePipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 0)) return {};
  return {UniqueHandle(read), UniqueHandle(write)};
}

// A file created for reading and writing, its handle inheritable.
inline UniqueHandle CreateInheritableFile(const std::wstring& path) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Everything that `handle` gives until its end.
inline std::string ReadAll(HANDLE handle) {
  std::string bytes;
  char buffer[4096];
  DWORD received = 0;
  while (::ReadFile(handle, buffer, sizeof buffer, &received, nullptr) && received > 0) {
    bytes.append(buffer, received);
  }
  return bytes;
}

// A running child: this program started for `action`, with the given standard handles
// (inheritable copies are made here), in `folder` if one is given.
class ChildRun {
 public:
  ChildRun(const std::string& action, HANDLE input, HANDLE output, HANDLE error,
           const std::wstring& program = ThisProgram(), const std::wstring& folder = L"") {
    const UniqueHandle child_input = Inheritable(input);
    const UniqueHandle child_output = Inheritable(output);
    const UniqueHandle child_error = Inheritable(error);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_input.Get();
    startup.hStdOutput = child_output.Get();
    startup.hStdError = child_error.Get();
    std::wstring command_line = L"\"" + program + L"\"";
    // The child takes the variable from this process's environment as it starts.
    ::SetEnvironmentVariableA(kChildActionVariable, action.c_str());
    PROCESS_INFORMATION started{};
    const BOOL created =
        ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                         folder.empty() ? nullptr : folder.c_str(), &startup, &started);
    ::SetEnvironmentVariableA(kChildActionVariable, nullptr);
    if (created) {
      process_ = UniqueHandle(started.hProcess);
      UniqueHandle thread(started.hThread);
    }
  }

  bool Started() const { return process_.IsOpen(); }

  // The exit code once the child has ended within `milliseconds`; nothing while it runs.
  std::optional<DWORD> WaitForEnd(DWORD milliseconds) const {
    if (::WaitForSingleObject(process_.Get(), milliseconds) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.Get(), &code);
    return code;
  }

  ~ChildRun() {
    if (process_.IsOpen() && !WaitForEnd(0)) {
      ::TerminateProcess(process_.Get(), 99);
      WaitForEnd(INFINITE);
    }
  }

 private:
  UniqueHandle process_;
};

}  // namespace dbrefresh::test
