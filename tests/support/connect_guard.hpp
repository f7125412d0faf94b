#pragma once

#include <sys/socket.h>

namespace orvik::test {

// Tests may reach only 127.0.0.0/8 and ::1 (v4-mapped loopback included);
// other families (Unix sockets) pass. Every connect, and every sendto or
// sendmsg with a destination, of a test executable is checked against this
// before anything leaves the socket; a refused one fails the running test.
bool connect_allowed(const sockaddr* address, socklen_t length);

// While one of these lives, refused connections are counted instead of
// failing the test: for tests of the guard itself.
class ExpectRefusedConnects {
public:
    ExpectRefusedConnects();
    ~ExpectRefusedConnects();
    ExpectRefusedConnects(const ExpectRefusedConnects&) = delete;
    ExpectRefusedConnects& operator=(const ExpectRefusedConnects&) = delete;
    int count() const;

private:
    int start_;
};

// Referenced by the test main so the interposed functions are always linked.
bool connect_guard_linked();

}  // namespace orvik::test
