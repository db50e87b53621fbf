// Replacing the program file and starting it anew.
#include "core/path_text.hpp"
#include "platform/program_file.hpp"
#include "platform/texts.hpp"
#include "update/update.hpp"

namespace zm::update {

namespace fs = std::filesystem;

// Existence is asked first, so a file that was moved gives ErrMoved and its advice rather than the
// complaint about missing rights.
Result<void> CheckProgramFile(const fs::path& path) {
  if (!platform::FileExists(path))
    return Fail(Errorf("{} ({}): закройте Мостин и запустите его из новой папки — обновление установится само",
                       ErrMoved, PathUTF8(path)));
  if (!platform::Replaceable(path))
    return Fail(Errorf("{} {}: {}", ErrNotReplaceable, PathUTF8(path), platform::Texts().programNotReplaceable));
  return Ok();
}

// The check runs again here although Updater::run has already made it: the file may be moved while
// the download lasts, and Apply comes here with no earlier check.
Result<void> applyTo(const fs::path& path, std::string_view bytes) {
  if (auto r = CheckProgramFile(path); !r) return r;
  return platform::ReplaceFile(path, bytes);
}

Result<void> Apply(std::string_view bytes) {
  auto path = platform::ProgramPath();
  if (!path) return Fail(path.error());
  return applyTo(*path, bytes);
}

Result<void> Restart() {
  auto path = platform::ProgramPath();
  if (!path) return Fail(path.error());
  return platform::ExecProgram(*path, {"--restarted"});
}

// Best effort: an unknown path or a failed removal is dropped without a word, so the caller has
// nothing to handle.
void CleanupOld() {
  auto path = platform::ProgramPath();
  if (!path) return;
  fs::path old = *path;
  // Appends to the file name itself, so "zm" becomes "zm.old"; the / operator would name a file
  // inside it.
  old += ".old";
  (void)platform::RemoveFile(old);
}

}  // namespace zm::update
