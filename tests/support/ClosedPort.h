#pragma once
// A loopback port on which nothing listens: bound by the system's choice, then let go.

namespace dbrefresh::test {

// 0 when no port could be had.
int ClosedPort();

}  // namespace dbrefresh::test
