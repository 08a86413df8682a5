/*
 * Claims a new directory by trying random names until one can be created, and deletes the whole
 * tree when the object goes. Creating the directory is itself the test for a free name, so two
 * test processes cannot both claim the same one.
 */
#include "tests/support/ScratchFolder.h"

#include <random>
#include <string>
#include <system_error>

namespace dbrefresh::test {

ScratchFolder::ScratchFolder(std::string_view prefix) {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const std::filesystem::path parent = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        parent / (std::string(prefix) + "-" + std::to_string(random() % 1'000'000'000));
    // False, without an error, when the name is taken: try another.
    if (std::filesystem::create_directory(candidate)) {
      path_ = std::filesystem::canonical(candidate);
      return;
    }
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "scratch folder");
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace dbrefresh::test
