// The program's one text log in the settings folder, rotated by size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/logger.hpp"
#include "core/time.hpp"
#include "logging/mirror.hpp"

namespace zm::platform {
class AppendFile;
}

namespace zm::logging {

inline constexpr int64_t kRotateAbove = 2 * 1024 * 1024;

class File {
 public:
  explicit File(std::filesystem::path path, std::unique_ptr<platform::AppendFile> f);
  ~File();

  // One line as the logger makes it; rotates first when the file is over 2 MiB.
  Result<size_t> Write(std::string_view bytes);
  // The last n bytes of the current file; "" when it cannot be read.
  std::string Tail(size_t n) const;
  Result<void> Close();
  const std::filesystem::path& Path() const { return path_; }

 private:
  mutable std::mutex mu_;
  std::filesystem::path path_;
  std::unique_ptr<platform::AppendFile> f_;
};

// "2006/01/02 15:04:05 message\n" in local time.
std::string FormatLine(Time localNow, int offsetSeconds, std::string_view message);

struct Opened {
  std::shared_ptr<File> file;
  LoggerPtr logger;
  std::shared_ptr<Mirror> mirror;  // standard error's copy
};

// Opens zenvir-mostin.log in the folder; the logger writes each line to the
// file and then hands it to standard error's writer.
Result<Opened> Open(const std::filesystem::path& folder);
// The logger over a file with an injected clock and second sink (tests).
LoggerPtr MakeLogger(std::shared_ptr<File> file, NowFunc now, std::function<void(std::string_view)> mirror);

}  // namespace zm::logging
