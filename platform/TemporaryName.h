#pragma once
// The names of the tool's temporary files beside a data file, on every system: "." + the data
// file's name, cut so that the whole is no longer than a name may be, + "." + 12 random letters
// and digits. Hidden on Linux, unguessable everywhere, and told apart from other files by their
// form when a run looks for what killed runs left.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace dbrefresh {

inline constexpr std::size_t kRandomSuffixLength = 12;
inline constexpr std::string_view kRandomNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// What every temporary name beside `target_name` starts with, for names of at most
// `longest_name` characters.
template <typename Char>
std::basic_string<Char> HiddenNamePrefix(std::basic_string_view<Char> target_name,
                                         std::size_t longest_name) {
  std::basic_string<Char> prefix(1, Char('.'));
  prefix.append(target_name.substr(0, longest_name - 2 - kRandomSuffixLength));
  prefix.push_back(Char('.'));
  return prefix;
}

// The temporary name beside `target_name` that `random_bytes` pick.
template <typename Char>
std::basic_string<Char> HiddenName(std::basic_string_view<Char> target_name,
                                   std::size_t longest_name,
                                   const unsigned char (&random_bytes)[kRandomSuffixLength]) {
  std::basic_string<Char> name = HiddenNamePrefix(target_name, longest_name);
  for (const unsigned char random_byte : random_bytes) {
    name.push_back(Char(kRandomNameAlphabet[random_byte % kRandomNameAlphabet.size()]));
  }
  return name;
}

// Whether `name` is one that HiddenName() gives beside `target_name`.
template <typename Char>
bool IsHiddenNameOf(std::basic_string_view<Char> name, std::basic_string_view<Char> target_name,
                    std::size_t longest_name) {
  const std::basic_string<Char> prefix = HiddenNamePrefix(target_name, longest_name);
  if (name.size() != prefix.size() + kRandomSuffixLength || !name.starts_with(prefix)) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](Char c) {
                       return static_cast<unsigned long>(c) < 128 &&
                              kRandomNameAlphabet.find(static_cast<char>(c)) !=
                                  std::string_view::npos;
                     });
}

}  // namespace dbrefresh
