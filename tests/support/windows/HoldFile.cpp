// hold_file PATH: opens the file at PATH for reading, shared with nobody, as a virus scanner or
// an indexer may, writes "held" and a line break, and holds it until its standard input ends;
// exits with 1 and the system's error number when the file cannot be opened.
#include <cstdio>
#include <string>

#include "platform/windows/Win32.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const HANDLE file = ::CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD count = 0;
  if (file == INVALID_HANDLE_VALUE) {
    const std::string line = "not held: " + std::to_string(::GetLastError()) + "\r\n";
    ::WriteFile(output, line.data(), static_cast<DWORD>(line.size()), &count, nullptr);
    return 1;
  }
  ::WriteFile(output, "held\r\n", 6, &count, nullptr);
  char byte = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &count, nullptr) && count > 0) {
  }
  ::CloseHandle(file);
  return 0;
}
