// Windows: the heap has no setting for what it keeps, so KeepFreedMemoryForReuse() does
// nothing.
#include "platform/BufferMemory.h"

namespace dbrefresh {

void KeepFreedMemoryForReuse() noexcept {}

}  // namespace dbrefresh
