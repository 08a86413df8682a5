#pragma once
// Removes the tool's named temporary file when an interrupt ends the process, so that no
// temporary file outlives a run: on Linux an interrupt, a hang-up or a termination signal, on
// Windows Ctrl+C, Ctrl+Break, the closing of the console, a log-off or a shut-down. What holds
// interrupts back while a file changes is each system's own: SignalsHeld on Linux
// (platform/linux/SignalsHeld.h), ConsoleEventsHeld on Windows
// (platform/windows/ConsoleEventsHeld.h).
#include <cstddef>
#include <functional>
#include <thread>

namespace dbrefresh {

// Makes writes that fail fail as writes instead of ending or stopping the process: on Linux a
// report written into a closed pipe (SIGPIPE) is a failure to report, a file-size limit
// (SIGXFSZ) a failed write; on Windows a drive that is not ready fails the call instead of
// asking the user in a dialog box.
void IgnoreSignalsOfFailedWrites();

// Installs the handler: it removes the recorded temporary file, if one is recorded, then lets
// the process end as it would have without the handler. On Linux it handles SIGINT, SIGTERM
// and SIGHUP and ends the process by the same signal; a signal that is ignored when this is
// called (nohup, a background job of a shell) stays ignored. On Windows it is a console
// control handler, run on a thread of its own; Ctrl+C stays ignored where the process was
// started with it ignored.
void InstallInterruptCleanup();

// Records the temporary file `name` as the one for the handler to remove. On Linux `name` is
// a name in the open folder `folder`, which must stay open until ForgetTemporaryFile(); on
// Windows `name` is the file's full path (UTF-8) and `folder` is not used. Only one is
// recorded at a time: false, with nothing recorded, when another one is, or when `name` is
// longer than the system allows.
bool RecordTemporaryFile(int folder, const char* name) noexcept;
// Forgets the recorded file, once it has been renamed or removed.
void ForgetTemporaryFile() noexcept;

// Starts `work` on a thread that no interrupt is ever handled on, so that the thread that
// writes the data files alone meets them: on Linux with every signal that ends the process
// blocked for the thread's life (and the threads it starts); on Windows, where the console's
// events come to a thread of the system's own, a plain thread. Raises std::system_error when no
// thread can be had.
std::thread StartThreadWithoutInterrupts(std::function<void()> work);

}  // namespace dbrefresh
