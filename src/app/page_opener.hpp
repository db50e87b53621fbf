// Opening the settings page in the user's browser. Its address carries the
// page's token, and the arguments of every program are open to all users of
// the computer: the browser is handed a file of this user's alone that leads
// on to the address.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "core/error.hpp"

namespace zm::app {

class PageOpener {
 public:
  using OpenFunc = std::function<Result<void>(const std::string& address)>;

  // dir: where the files go (made owner-only); open: the system's opener.
  PageOpener(std::filesystem::path dir, OpenFunc open);

  // Writes the file for the address and opens it; blocks while the system's
  // opener reports.
  Result<void> Open(const std::string& url);
  // The files name a token that ends with the program: they go with it.
  void RemoveFiles();

 private:
  std::filesystem::path dir_;
  OpenFunc open_;
  std::mutex mu_;  // one writer of a file at a time
};

// The folder of the page files: in the session's run-time folder, else in
// the settings folder.
std::filesystem::path PageFilesDir(const std::filesystem::path& settings);

// The file's address: "file://" and the path, percent-encoded.
std::string FileURL(const std::filesystem::path& path);

}  // namespace zm::app
