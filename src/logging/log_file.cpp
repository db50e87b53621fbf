/*
 * Appends log lines to one file and moves it aside as a single ".1" copy once it has grown past
 * the limit. Open wires the path: the logger stamps a message, File writes it under its mutex, and
 * a line the file accepted goes on to the mirror. The logger shares ownership of the file and the
 * mirror, so both live at least as long as it does.
 */
#include "logging/log_file.hpp"

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/system.hpp"

namespace zm::logging {
namespace fs = std::filesystem;

File::File(fs::path path, std::unique_ptr<platform::AppendFile> f) : path_(std::move(path)), f_(std::move(f)) {}

File::~File() = default;

Result<size_t> File::Write(std::string_view bytes) {
  std::lock_guard lk(mu_);
  if (f_) {
    auto size = f_->Size();
    // The size is checked before the write, so the line that crosses 2097152 bytes still goes into
    // the old file and the next Write rotates. If the size cannot be read, rotation is skipped.
    if (size && *size > kRotateAbove) {
      (void)f_->Close();
      // Cleared before the reopen, so that if it fails the next Write takes the branch that tries
      // again.
      f_.reset();
      fs::path old = path_;
      old += ".1";
      (void)platform::Rename(path_, old);  // a failed rename keeps writing to the same file
      auto reopened = platform::AppendFile::Open(path_);
      if (!reopened) return Fail(reopened.error());
      f_ = std::move(*reopened);
    }
  } else {
    // An earlier reopen failed: keep trying.
    auto reopened = platform::AppendFile::Open(path_);
    if (!reopened) return Fail(reopened.error());
    f_ = std::move(*reopened);
  }
  return f_->Write(bytes);
}

std::string File::Tail(size_t n) const {
  std::lock_guard lk(mu_);
  // Reads by path, so it works without an open handle; the lock keeps a rotation from happening
  // midway.
  auto text = platform::ReadFile(path_);
  if (!text) return "";
  if (text->size() > n) return text->substr(text->size() - n);
  return std::move(*text);
}

Result<void> File::Close() {
  std::lock_guard lk(mu_);
  if (!f_) return Fail("close: invalid argument");
  auto r = f_->Close();
  // Dropped even when closing failed, so a second Close returns the error above.
  f_.reset();
  return r;
}

std::string FormatLine(Time now, int offsetSeconds, std::string_view message) {
  CivilTime c = ToCivil(now, offsetSeconds);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", c.year, c.month, c.day, c.hour, c.minute, c.second);
  line.append(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

LoggerPtr MakeLogger(std::shared_ptr<File> file, NowFunc now, std::function<void(std::string_view)> mirror) {
  return std::make_shared<Logger>([file, now = std::move(now), mirror = std::move(mirror)](std::string_view message) {
    Time t = now();
    // The offset is looked up for each line's own time, so a clock change shows in the next line.
    std::string line = FormatLine(t, platform::LocalOffsetSeconds(t), message);
    // A line the file did not take is not shown elsewhere either.
    if (!file->Write(line)) return;
    if (mirror) mirror(line);
  });
}

Result<Opened> Open(const fs::path& folder) {
  fs::path path = folder / "zenvir-mostin.log";
  auto f = platform::AppendFile::Open(path);
  if (!f) return Fail(f.error());
  auto file = std::make_shared<File>(path, std::move(*f));
  auto mirror = std::make_shared<Mirror>(platform::WriteStderr);
  return Opened{file, MakeLogger(file, WallNow, [mirror](std::string_view line) { mirror->Put(line); }), mirror};
}

}  // namespace zm::logging
