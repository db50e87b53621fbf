/*
 * Gives a test a private folder under the system's temporary one and removes it with the object,
 * and reads or writes whole files as raw bytes.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace zm::testing {

TempDir::TempDir() {
  // A name nobody holds yet, taken by creating it.
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto p = base / fmt::format("zm-test-{:08x}", random());
    // False means that the name is taken, so another one is tried; true means that this call made
    // the folder.
    if (std::filesystem::create_directory(p)) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("no fresh temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken rights away from the folder, which would block the removal. The error
  // codes keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zm::testing
