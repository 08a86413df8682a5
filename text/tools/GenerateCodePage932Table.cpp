// Writes the code page 932 table as C++ source (text/CodePage932Forms.cpp), so that a run of
// the tool does not spend milliseconds asking glibc's converter about all 65,536 characters
// again, and so that a build needs no iconv. The test "cp932_table_is_current" runs it again and
// compares its output with the file as checked in.
#include <cstdio>
#include <exception>
#include <vector>

#include "text/CodePage932Table.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.cpp\n", argv[0]);
    return 2;
  }
  std::vector<dbrefresh::TCodePage932Form> table;
  try {
    table = dbrefresh::BuildCodePage932Table("CP932");
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "cannot build the code page 932 table: %s\n", failure.what());
    return 1;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::fputs(
      "// Made from glibc's CP932 converter and Windows' best-fit forms by\n"
      "// text/tools/GenerateCodePage932Table.cpp; do not edit.\n"
      "// clang-format off\n"
      "#include \"text/CodePage932Table.h\"\n\n"
      "namespace dbrefresh {\n\n"
      "extern const TCodePage932Form kCodePage932Forms[kCodePage932TableSize] = {\n",
      out);
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::fprintf(out, "0x%04x,%c", table[i], i % 12 == 11 ? '\n' : ' ');
  }
  std::fputs("\n};\n\n}  // namespace dbrefresh\n", out);
  const bool written = std::ferror(out) == 0;
  return std::fclose(out) == 0 && written ? 0 : 1;
}
