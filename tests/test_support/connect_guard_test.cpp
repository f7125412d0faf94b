/*
 * Checks the connect guard in three ways. `connect_allowed` is run against a table of addresses.
 * Real `connect` and `sendto` calls, including ones made inside libcurl, are refused and counted
 * by `ExpectRefusedConnects`. A plain loopback connection still succeeds.
 */
#include "support/connect_guard.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvik::test {
namespace {

sockaddr_in ipv4(const char* address, int port = 9) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

sockaddr_in6 ipv6(const char* address, int port = 9) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, address, &a.sin6_addr);
    return a;
}

TEST(ConnectGuard, AllowsOnlyLoopbackDestinations) {
    // Addresses here are data for the check only; none reaches a socket.
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"0.0.0.0", false},
        {"126.255.255.255", false},
        {"128.0.0.0", false},
        {"224.0.0.251", false},
        {"::", false},
        {"::2", false},
        {"::ffff:128.0.0.1", false},
        {"ff02::fb", false},
    };
    for (const auto& c : cases) {
        // A colon marks the text as IPv6; all other entries are parsed as IPv4.
        if (std::strchr(c.address, ':') != nullptr) {
            const auto a = ipv6(c.address);
            EXPECT_EQ(connect_allowed(reinterpret_cast<const sockaddr*>(&a), sizeof a), c.allowed)
                << c.address;
        } else {
            const auto a = ipv4(c.address);
            EXPECT_EQ(connect_allowed(reinterpret_cast<const sockaddr*>(&a), sizeof a), c.allowed)
                << c.address;
        }
    }
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // Local sockets are allowed whatever their path; this one has an empty path.
    EXPECT_TRUE(connect_allowed(reinterpret_cast<const sockaddr*>(&local), sizeof local));
}

// 0.0.0.0 and :: are refused by the guard yet would only ever reach this
// machine, so these tests stay local even if the guard were missing.
TEST(ConnectGuard, RefusesConnectAndSendtoBeforeTheKernelSeesThem) {
    ExpectRefusedConnects expect;
    const auto any4 = ipv4("0.0.0.0", 1);
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    // Cleared first so a stale ENETUNREACH from earlier code cannot pass the check below.
    errno = 0;
    EXPECT_EQ(connect(tcp, reinterpret_cast<const sockaddr*>(&any4), sizeof any4), -1);
    EXPECT_EQ(errno, ENETUNREACH);
    close(tcp);

    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(sendto(udp, "x", 1, 0, reinterpret_cast<const sockaddr*>(&any4), sizeof any4), -1);
    close(udp);

    const int tcp6 = socket(AF_INET6, SOCK_STREAM, 0);
    // Creating an IPv6 socket can fail on hosts without IPv6; then that case is skipped.
    if (tcp6 >= 0) {
        const auto any6 = ipv6("::", 1);
        EXPECT_EQ(connect(tcp6, reinterpret_cast<const sockaddr*>(&any6), sizeof any6), -1);
        close(tcp6);
    }
    // One refusal for each call above: three, or two when the IPv6 socket could not be made.
    EXPECT_EQ(expect.count(), tcp6 >= 0 ? 3 : 2);
}

TEST(ConnectGuard, CoversSharedLibrariesToo) {
    ExpectRefusedConnects expect;
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    curl_easy_setopt(curl, CURLOPT_URL, "http://0.0.0.0:1/");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
    EXPECT_NE(curl_easy_perform(curl), CURLE_OK);
    curl_easy_cleanup(curl);
    // At least one, because the test does not fix how many connect attempts curl makes.
    EXPECT_GE(expect.count(), 1);
}

TEST(ConnectGuard, LoopbackConnectionsWork) {
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free port; `getsockname` below reads the chosen one back
    // into `address`.
    auto address = ipv4("127.0.0.1", 0);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(server, 1), 0);
    socklen_t length = sizeof address;
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    close(client);
    close(server);
}

}  // namespace
}  // namespace orvik::test
