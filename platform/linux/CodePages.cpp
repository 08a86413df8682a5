// Linux: the tool converts with the tables it carries, so no code page depends on glibc's
// conversion modules (which a minimal system may not have installed).
#include "platform/CodePages.h"

namespace dbrefresh {

bool SystemHasCodePage(const char*) noexcept { return true; }

}  // namespace dbrefresh
