/*
 * Keeps the test executable off the network by defining connect, sendto and sendmsg itself. Each
 * wrapper checks the destination and then forwards to the next definition after this one. A
 * refused call fails with ENETUNREACH and never reaches the real function. check reports the
 * refusal as a test failure, or aborts outside a test, unless an ExpectRefusedConnects is alive;
 * in that case refusals are only counted in process-wide atomics.
 */
#include "support/connect_guard.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvik::test {
namespace {

// Number of live ExpectRefusedConnects objects across all threads; while it is above zero,
// refusals are silent.
std::atomic<int> g_expecting{0};
// Total refusals, counted whether or not one is expected; ExpectRefusedConnects::count subtracts
// the value seen at its construction.
std::atomic<int> g_refused{0};

std::string describe(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

// Returns false after reporting when the destination is refused.
bool check(const char* call, const sockaddr* address, socklen_t length) {
    if (connect_allowed(address, length)) return true;
    g_refused.fetch_add(1);
    if (g_expecting.load() > 0) return false;
    const std::string target = describe(address);
    std::fprintf(stderr, "connect guard: refused %s to %s; tests may reach only 127.0.0.0/8 and ::1\n", call,
                 target.c_str());
    if (::testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
        ADD_FAILURE() << "connect guard: a test tried " << call << " to " << target
                      << "; tests may reach only 127.0.0.0/8 and ::1";
    } else {
        std::abort();  // outside a running test (a child process): fail just as loudly
    }
    return false;
}

template <class Fn>
Fn next_symbol(const char* name) {
    // RTLD_NEXT searches objects loaded after this one, skipping these definitions so a wrapper
    // does not call itself.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

bool connect_allowed(const sockaddr* address, socklen_t length) {
    // Null or too-short addresses pass through, so the real call rejects them just as it would
    // without the guard.
    if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return true;
    if (address->sa_family == AF_INET) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) return true;  // the kernel refuses it
        const auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        return (ip >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return true;
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&ip)) return true;
        // A v4-mapped address ::ffff:a.b.c.d carries its IPv4 octets in bytes 12 to 15, so byte 12
        // is the first octet.
        return IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127;
    }
    return true;
}

ExpectRefusedConnects::ExpectRefusedConnects() : start_(g_refused.load()) { g_expecting.fetch_add(1); }
ExpectRefusedConnects::~ExpectRefusedConnects() { g_expecting.fetch_sub(1); }
int ExpectRefusedConnects::count() const { return g_refused.load() - start_; }

bool connect_guard_linked() { return true; }

}  // namespace orvik::test

// Interposed over libc for the whole test executable, shared libraries such
// as libcurl included (the test link exports these symbols).
extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    using Connect = int (*)(int, const sockaddr*, socklen_t);
    // Resolved once, on the first call; initialization of a function-local static is thread-safe.
    static const Connect real = orvik::test::next_symbol<Connect>("connect");
    if (!orvik::test::check("connect", address, length)) {
        errno = ENETUNREACH;
        return -1;
    }
    return real(fd, address, length);
}

extern "C" ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* address,
                          socklen_t length) {
    using SendTo = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
    static const SendTo real = orvik::test::next_symbol<SendTo>("sendto");
    // With no address, the data goes to a peer fixed earlier, so there is no new destination to
    // check.
    if (address != nullptr && !orvik::test::check("sendto", address, length)) {
        errno = ENETUNREACH;
        return -1;
    }
    return real(fd, data, size, flags, address, length);
}

extern "C" ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    using SendMsg = ssize_t (*)(int, const msghdr*, int);
    static const SendMsg real = orvik::test::next_symbol<SendMsg>("sendmsg");
    if (message != nullptr && message->msg_name != nullptr &&
        !orvik::test::check("sendmsg", static_cast<const sockaddr*>(message->msg_name),
                            message->msg_namelen)) {
        errno = ENETUNREACH;
        return -1;
    }
    return real(fd, message, flags);
}
