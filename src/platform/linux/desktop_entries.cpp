#include "platform/linux/desktop_entries.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <openssl/sha.h>

#include "core/encoding.hpp"
#include "platform/files.hpp"
#include "platform/linux/desktop_entry.hpp"
#include "platform/linux/os_error.hpp"
#include "platform/program_file.hpp"
#include "platform/linux/spawn.hpp"
#include "platform/linux/user_dirs.hpp"
#include "platform/system.hpp"

namespace zm::platform::linux_impl {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "zenvir-mostin.desktop";
constexpr const char* kIconName = "zenvir-mostin";
constexpr const char* kName = "Зенвир Мостин";
constexpr const char* kComment = "Открыть настройки Зенвир Мостин";

Result<fs::path> absoluteVar(const EntryEnv& env, const char* name) {
  auto v = env.get(name);
  if (!v || v->empty() || v->front() != '/') return Fail(Errorf("не найдена домашняя папка: не задана {}", name));
  return fs::path(*v);
}

// $XDG_<x>_HOME, else the fallback under $HOME.
Result<fs::path> xdgHome(const EntryEnv& env, const char* xdg, const char* fallback) {
  if (auto p = absoluteVar(env, xdg)) return *p;
  auto home = absoluteVar(env, "HOME");
  if (!home) return Fail(home.error());
  return *home / fallback;
}

enum class Owner { Missing, Ours, Foreign };

struct Found {
  Owner owner = Owner::Missing;
  std::map<std::string, std::string> keys;
};

// What lies at path: nothing, our entry (it carries our mark) or another.
Result<Found> inspect(const fs::path& path, const std::string& mark) {
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrNotExist)) return Found{};
    return Fail(text.error());
  }
  Found f{Owner::Foreign, ParseEntry(*text)};
  auto it = f.keys.find(mark);
  if (it != f.keys.end() && it->second == "true") f.owner = Owner::Ours;
  return f;
}

// The Exec value that starts program with args. GLib looks the program up
// before it turns "%%" back into "%", so a path with "%" is started through
// env, which would take a path with "=" for a variable: that one is refused.
Result<std::string> commandLine(const fs::path& program, std::vector<std::string> args) {
  const std::string p = program.string();
  if (p.find('=') != std::string::npos)
    return Fail(Errorf("путь программы «{}» содержит «=», а в строке запуска это запрещено", p));
  args.insert(args.begin(), p);
  if (p.find('%') != std::string::npos) args.insert(args.begin(), "env");
  return ExecLine(args);
}

// The program an Exec value starts, as commandLine wrote it.
std::optional<fs::path> programOf(const std::string& exec) {
  auto args = SplitExec(UnescapeValue(exec));
  if (!args || args->empty()) return std::nullopt;
  if (args->size() > 1 && (*args)[0] == "env") return fs::path((*args)[1]);
  return fs::path(args->front());
}

// The launcher that opens program: the desktop shortcut, and the system's menu entry.
Result<EntryKeys> launcherKeys(const fs::path& program) {
  auto exec = commandLine(program, {});
  if (!exec) return Fail(exec.error());
  return EntryKeys{{"Type", "Application"}, {"Version", "1.0"},  {"Name", kName},
                   {"Comment", kComment},   {"Exec", *exec},      {"Path", program.parent_path().string()},
                   {"Icon", kIconName},     {"Terminal", "false"}};
}

Error notOurs(const fs::path& path) { return Errorf("файл {} оставлен как есть: его записал не Мостин", path.string()); }

// Writes beside the file and renames over it, so a reader never sees half
// a file and a link at the path is replaced, not followed.
Result<void> writeFile(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (auto r = MakeDirs(path.parent_path()); !r) return r;
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".new");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Fail(osError("open", tmp.string(), errno));
  ::fchmod(fd, mode);
  Result<void> r = Ok();
  for (std::string_view rest = bytes; r && !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r = Fail(osError("write", tmp.string(), errno));
    else rest.remove_prefix(static_cast<size_t>(n));
  }
  if (r && ::fsync(fd) != 0) r = Fail(osError("sync", tmp.string(), errno));
  if (::close(fd) != 0 && r) r = Fail(osError("close", tmp.string(), errno));
  if (r) r = Rename(tmp, path);
  if (!r) ::unlink(tmp.c_str());
  return r;
}

// The mark in the sizes of the hicolor theme under a data folder, for the
// entries' Icon key.
Result<void> writeThemeIcons(const fs::path& data, const std::vector<IconFile>& icons) {
  for (const auto& icon : icons) {
    const std::string size = std::to_string(icon.side) + "x" + std::to_string(icon.side);
    auto r = writeFile(data / "icons" / "hicolor" / size / "apps" / (std::string(kIconName) + ".png"), icon.png, 0644);
    if (!r) return r;
  }
  return Ok();
}

// One .desktop file of ours: where it lies, what it says, how it is written.
class EntryFile {
 public:
  EntryFile(std::string appID, IconFiles icons, EntryEnv env)
      : mark_("X-" + std::move(appID)), icons_(std::move(icons)), env_(std::move(env)) {}
  virtual ~EntryFile() = default;

 protected:
  virtual Result<fs::path> place() const = 0;
  // The keys for this program file.
  virtual Result<EntryKeys> keys(const fs::path& program) const = 0;
  virtual mode_t mode() const = 0;

  Result<Found> found() const {
    auto p = place();
    if (!p) return Fail(p.error());
    return inspect(*p, mark_);
  }

  // Writes the entry for the running program unless another's file is there.
  Result<void> write() {
    auto p = place();
    if (!p) return Fail(p.error());
    auto f = inspect(*p, mark_);
    if (!f) return Fail(f.error());
    if (f->owner == Owner::Foreign) return Fail(notOurs(*p));
    return rewrite(*p);
  }

  Result<void> rewrite(const fs::path& path) {
    auto program = env_.program();
    if (!program) return Fail(program.error());
    auto k = keys(*program);
    if (!k) return Fail(k.error());
    k->emplace_back(mark_, "true");
    writeIcons();
    if (auto r = writeFile(path, FormatEntry(*k), mode()); !r) return r;
    if ((mode() & S_IXUSR) && env_.trust) env_.trust(path);
    return Ok();
  }

  Result<void> remove() {
    auto p = place();
    if (!p) return Fail(p.error());
    auto f = inspect(*p, mark_);
    if (!f) return Fail(f.error());
    if (f->owner == Owner::Missing) return Ok();
    if (f->owner == Owner::Foreign) return Fail(notOurs(*p));
    if (::unlink(p->c_str()) != 0 && errno != ENOENT) return Fail(osError("remove", p->string(), errno));
    return Ok();
  }

  // Rewrites our entry when its program is not the running one.
  Result<bool> follow() {
    auto p = place();
    if (!p) return Fail(p.error());
    auto f = inspect(*p, mark_);
    if (!f) return Fail(f.error());
    if (f->owner != Owner::Ours) return false;
    auto program = env_.program();
    if (!program) return Fail(program.error());
    if (programOf(f->keys["Exec"]) == *program) return false;
    if (auto r = rewrite(*p); !r) return Fail(r.error());
    return true;
  }

  Result<fs::path> configHome() const { return xdgHome(env_, "XDG_CONFIG_HOME", ".config"); }
  Result<fs::path> home() const { return absoluteVar(env_, "HOME"); }

 private:
  void writeIcons() {
    if (!icons_) return;
    auto data = xdgHome(env_, "XDG_DATA_HOME", ".local/share");
    // A missing icon only costs the picture: the entry still works.
    if (data) (void)writeThemeIcons(*data, icons_());
  }

  std::string mark_;
  IconFiles icons_;
  EntryEnv env_;
};

class XdgAutostart final : public Autostart, EntryFile {
 public:
  using EntryFile::EntryFile;

  Result<void> Enable() override { return write(); }
  Result<void> Disable() override { return remove(); }
  // Off as the desktops read it: no file, or one that is hidden or switched off.
  bool Enabled() override {
    auto f = found();
    if (!f || f->owner == Owner::Missing) return false;
    return f->keys["Hidden"] != "true" && f->keys["X-GNOME-Autostart-enabled"] != "false";
  }
  Result<bool> Refresh() override { return follow(); }

 private:
  Result<fs::path> place() const override {
    auto dir = configHome();
    if (!dir) return Fail(dir.error());
    return *dir / "autostart" / kFileName;
  }
  Result<EntryKeys> keys(const fs::path& program) const override {
    auto exec = commandLine(program, {"--minimized"});
    if (!exec) return Fail(exec.error());
    return EntryKeys{{"Type", "Application"}, {"Name", kName},      {"Exec", *exec},
                     {"Icon", kIconName},     {"Terminal", "false"}, {"X-GNOME-Autostart-enabled", "true"}};
  }
  mode_t mode() const override { return 0644; }
};

class XdgShortcut final : public Shortcut, EntryFile {
 public:
  using EntryFile::EntryFile;

  bool Supported() override { return true; }
  bool Exists() override {
    auto f = found();
    return f && f->owner != Owner::Missing;
  }
  Result<void> Create() override { return write(); }
  Result<void> Remove() override { return remove(); }
  Result<bool> Refresh() override { return follow(); }

 private:
  Result<fs::path> place() const override {
    auto h = home();
    if (!h) return Fail(h.error());
    auto cfg = configHome();
    std::string dirs;
    if (cfg) dirs = ReadFile(*cfg / "user-dirs.dirs").value_or("");
    return DesktopDir(dirs, *h) / kFileName;
  }
  Result<EntryKeys> keys(const fs::path& program) const override { return launcherKeys(program); }
  // Desktops start only launchers that may be executed.
  mode_t mode() const override { return 0755; }
};

std::string fileSHA256(const fs::path& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return "";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), d);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

}  // namespace

void MarkTrusted(const fs::path& launcher, const char* path) {
  auto gio = FindOnPath("gio", path);
  if (!gio) return;
  constexpr auto kLimit = std::chrono::seconds(3);
  // GNOME's desktop asks for this mark; Xfce for the file's checksum.
  (void)RunAndWait({*gio, "set", launcher.string(), "metadata::trusted", "true"}, kLimit);
  const std::string sum = fileSHA256(launcher);
  if (!sum.empty()) (void)RunAndWait({*gio, "set", "-t", "string", launcher.string(), "metadata::xfce-exe-checksum", sum}, kLimit);
}

EntryEnv SystemEntryEnv() {
  EntryEnv env;
  env.get = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  env.program = ProgramPath;
  env.trust = [](const fs::path& launcher) { MarkTrusted(launcher, std::getenv("PATH")); };
  return env;
}

std::shared_ptr<Autostart> NewAutostart(std::string appID, IconFiles icons, EntryEnv env) {
  return std::make_shared<XdgAutostart>(std::move(appID), std::move(icons), std::move(env));
}

std::shared_ptr<Shortcut> NewShortcut(std::string appID, IconFiles icons, EntryEnv env) {
  return std::make_shared<XdgShortcut>(std::move(appID), std::move(icons), std::move(env));
}

}  // namespace zm::platform::linux_impl

namespace zm::platform {

std::shared_ptr<Autostart> SystemAutostart(std::string appID, IconFiles icons) {
  return linux_impl::NewAutostart(std::move(appID), std::move(icons), linux_impl::SystemEntryEnv());
}

std::shared_ptr<Shortcut> SystemShortcut(std::string appID, IconFiles icons) {
  return linux_impl::NewShortcut(std::move(appID), std::move(icons), linux_impl::SystemEntryEnv());
}

Result<void> WriteMenuEntry(const std::filesystem::path& root, const std::filesystem::path& program,
                            const std::vector<IconFile>& icons) {
  using namespace linux_impl;
  auto keys = launcherKeys(program);
  if (!keys) return Fail(keys.error());
  // Menus put an entry without a category of theirs under "Other".
  keys->emplace_back("Categories", "Office;");
  const std::filesystem::path data = root / "usr" / "share";
  if (auto r = writeFile(data / "applications" / kFileName, FormatEntry(*keys), 0644); !r) return r;
  return writeThemeIcons(data, icons);
}

}  // namespace zm::platform
