/*
 * Opens a settings address by way of a small HTML file. Open picks a file name from the address's
 * fragment, writes a redirecting page into the folder under the lock, and then gives the opener
 * the file's own address. RemoveFiles takes the same lock and deletes the whole folder.
 */
#include "app/page_opener.hpp"

#include <system_error>

#include <fmt/format.h>

#include "app/single_instance.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace zm::app {

namespace {

std::string escapeHTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Sends the browser on at once; the link is for a browser that holds
// automatic refreshes back.
std::string redirectPage(const std::string& url) {
  // Escaped because the address lands inside quoted attributes, where a double quote in it would
  // end the value early.
  const std::string to = escapeHTML(url);
  return fmt::format(
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0;url={0}\">\n"
      "<title>Зенвир Мостин</title>\n<p style=\"font-family:sans-serif\"><a href=\"{0}\">Открыть настройки "
      "Мостина</a></p>\n",
      to);
}

// One file per tab: a page opened twice for the same tab finds the same file.
std::string fileName(const std::string& url) {
  // Only a-z and 0-9 of the fragment are kept, so it cannot add a path separator: #scales-2 gives
  // open-scales2.html, no fragment gives open.html.
  size_t hash = url.find('#');
  std::string tab;
  if (hash != std::string::npos)
    for (char c : url.substr(hash + 1))
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) tab += c;
  return tab.empty() ? "open.html" : "open-" + tab + ".html";
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/' || c == ':';
}

}  // namespace

PageOpener::PageOpener(std::filesystem::path dir, OpenFunc open) : dir_(std::move(dir)), open_(std::move(open)) {}

Result<void> PageOpener::Open(const std::string& url) {
  std::filesystem::path file = dir_ / fileName(url);
  {
    std::lock_guard lk(mu_);
    if (auto made = platform::MakePrivateDir(dir_); !made) return made;
    if (auto written = platform::WriteFileAtomic(file, redirectPage(url), 0600); !written) return written;
  }
  // Runs after the lock is released, so a slow opener does not hold up another Open or
  // RemoveFiles.
  return open_(FileURL(file));
}

void PageOpener::RemoveFiles() {
  std::lock_guard lk(mu_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::filesystem::path PageFilesDir(const std::filesystem::path& settings) {
  return platform::RuntimeDir().value_or(settings) / (kAppID + "-page");
}

std::string FileURL(const std::filesystem::path& path) {
  const auto u8 = path.generic_u8string();  // UTF-8 on every system
  std::string p(u8.begin(), u8.end());
  if (p.empty() || p.front() != '/') p.insert(0, "/");  // C:/… on Windows
  std::string out = "file://";
  // Taken as unsigned so that bytes above 127 give two hex digits: я becomes %D1%8F, a space %20.
  for (unsigned char c : p) {
    if (unreserved(c)) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace zm::app
