// Windows: nothing is carried over, so the rename is never given up for it. A replaced file
// simply has the new file's content, attributes and security from then on: the owner and the
// access that any new file made in its folder gets, and none of the old file's attributes (the
// temporary file's mark goes before the rename, TemporaryFile.cpp). There is no mode to keep, and
// the old file's security is not copied. What would part the file from its users is dealt with
// before: a read-only, hidden or system file is refused before anything is made, and a file with
// other names is rewritten in place (Destination.cpp).
#include "platform/FileReplacement.h"

namespace dbrefresh {

bool CarryIdentity(Destination& /*destination*/, TemporaryFile& /*file*/) { return true; }

}  // namespace dbrefresh
