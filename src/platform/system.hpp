// The process and the machine it runs on.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"

namespace zm::platform {

// The computer's host name; empty when it cannot be read.
std::string HostName();
// The platform's words as the start line names them ("linux", "amd64").
std::string OSWord();
std::string ArchWord();

// Offset of local time from UTC at t, in seconds.
int LocalOffsetSeconds(Time t);
inline CivilTime LocalCivil(Time t) { return ToCivil(t, LocalOffsetSeconds(t)); }
inline std::string LocalRFC3339(Time t) { return FormatRFC3339(t, LocalOffsetSeconds(t)); }

// Prepares the process before anything else: standard input, output and
// error that were closed at start lead nowhere (or the next file opened would
// become one of them: the log written into the lock file), stop requests are
// kept for WaitForStopRequest, broken pipes are errors rather than signals,
// and all threads share one heap.
void PrepareProcess();
// Blocks until the user or the system asks the process to stop.
void WaitForStopRequest();
// Lets WaitForStopRequest return (as if asked to stop).
void RequestStop();

// Opens the address with the system's handler. A handler that reports a
// failure is an error; one still at work after kOpenerWait counts as having
// opened it. Blocks the calling thread meanwhile: not for I/O threads.
inline constexpr std::chrono::milliseconds kOpenerWait{2000};
Result<void> OpenURL(const std::string& url);

// True when nobody may be sitting at this computer: the session is remote.
bool IsRemoteSession();

// Gives memory the allocator holds free back to the system (after a large
// short-lived job, such as a window, has ended).
void ReleaseFreeMemory();

// Writes text to standard error / output as one piece.
void WriteStderr(std::string_view text);
void WriteStdout(std::string_view text);

}  // namespace zm::platform
