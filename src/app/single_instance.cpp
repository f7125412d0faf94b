/*
 * Keeps one process per user. acquire prepares a private runtime folder, then tries a non-blocking
 * exclusive flock on instance.lock. The winner replaces any stale socket file and listens on
 * instance.sock; a loser becomes secondary and sends its arguments and working directory there as
 * one JSON line. serve runs the primary's accept loop on a detached thread, and the destructor
 * closes the listener, removes the socket file and closes the lock descriptor. Both directions use
 * single newline-terminated lines.
 */
#include "app/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/paths.hpp"
#include "logging/log.hpp"

namespace orvik::app {
namespace {

// 1 << 20 is 1,048,576 bytes; read_line stops asking for more once at least this much has arrived
// without a newline.
constexpr std::size_t kMaxMessage = 1 << 20;

Result<void> ensure_private_folder(const std::filesystem::path& folder) {
    // EEXIST is accepted so a folder from an earlier run is reused, but only if the checks below
    // pass.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("cannot create {}: {}", folder.string(), std::strerror(errno)));
    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path reads as a non-folder and is
    // refused.
    if (::lstat(folder.c_str(), &st) != 0) return fail(fmt::format("cannot stat {}", folder.string()));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return fail(fmt::format("{} is not a folder of this user", folder.string()));
    // Group and other permission bits on an owned folder are cleared; the chmod result is not
    // checked.
    if ((st.st_mode & 0077) != 0) ::chmod(folder.c_str(), 0700);
    return {};
}

int connect_socket(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address keeps its last byte as terminator; a path too long is cut here, whereas
    // acquire refuses it.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        // An interrupted send retries; zero or another error ends with false. MSG_NOSIGNAL turns a
        // closed peer into an error instead of SIGPIPE.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += std::size_t(n);
    }
    return true;
}

std::string read_line(int fd) {
    std::string data;
    char buffer[4096];
    while (data.size() < kMaxMessage) {
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, std::size_t(n));
        // Bytes after the first newline in the same chunk are dropped; end of stream without a
        // newline returns what was read.
        if (auto pos = data.find('\n'); pos != std::string::npos) {
            data.resize(pos);
            break;
        }
    }
    return data;
}

void hand_over(const std::filesystem::path& socket_path, const SecondLaunch& launch) {
    // The primary may be between taking the lock and listening: retry briefly.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int fd = connect_socket(socket_path);
        if (fd >= 0) {
            nlohmann::json message{{"args", launch.args}, {"cwd", launch.cwd}};
            // error_handler_t::replace substitutes invalid UTF-8 in arguments instead of letting
            // dump throw.
            write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
            // serve writes its reply only after reading the line, so waiting here means the
            // primary has the message before this process ends.
            read_line(fd);  // acknowledgement
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::filesystem::path SingleInstance::runtime_folder() {
    // Without a runtime directory, the uid in the folder name keeps users apart inside the shared
    // temporary directory.
    if (auto runtime = core::xdg_runtime_dir()) return *runtime / "orvik";
    return std::filesystem::temp_directory_path() / fmt::format("orvik-{}", ::getuid());
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const SecondLaunch& launch) {
    auto folder = runtime_folder();
    // Only the parent is created here; the last level is made by ensure_private_folder with mode
    // 0700.
    if (!folder.parent_path().empty()) std::filesystem::create_directories(folder.parent_path());
    ORVIK_TRY(ensure_private_folder(folder));

    std::unique_ptr<SingleInstance> instance(new SingleInstance());
    instance->socket_path_ = folder / "instance.sock";
    auto lock_path = folder / "instance.lock";
    instance->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (instance->lock_fd_ < 0)
        return fail(fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(errno)));

    // The lock lasts as long as lock_fd_ stays open, that is, for the life of this object or the
    // process.
    if (::flock(instance->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        // A secondary keeps listen_fd_ at -1, so serve returns at once and the destructor only
        // closes the lock file.
        instance->role_ = Role::Secondary;
        hand_over(instance->socket_path_, launch);
        return instance;
    }

    ::unlink(instance->socket_path_.c_str());
    // Holding the lock means no primary is listening, so the socket file just unlinked was left by
    // an ended process; without the unlink, bind would fail with EADDRINUSE.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("cannot create socket: {}", std::strerror(errno)));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Path plus terminator must fit in sun_path; a longer path fails here rather than binding a
    // truncated name.
    if (instance->socket_path_.native().size() >= sizeof(addr.sun_path)) {
        ::close(fd);
        return fail("runtime folder path is too long for a socket");
    }
    std::strncpy(addr.sun_path, instance->socket_path_.c_str(), sizeof(addr.sun_path) - 1);
    // The 0077 umask makes bind create the socket file without group or other access; the old mask
    // is restored right after.
    mode_t old_mask = ::umask(0077);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::umask(old_mask);
    if (bound != 0 || ::listen(fd, 8) != 0) {
        int err = errno;
        ::close(fd);
        return fail(
            fmt::format("cannot listen on {}: {}", instance->socket_path_.string(), std::strerror(err)));
    }
    instance->listen_fd_ = fd;
    return instance;
}

// Only a primary has a listener. shutdown wakes the serving thread's blocked accept4, which then
// fails and ends the loop.
SingleInstance::~SingleInstance() {
    if (listen_fd_ >= 0) {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::serve(std::function<void(SecondLaunch)> on_launch) {
    if (role_ != Role::Primary || listen_fd_ < 0) return;
    // The thread copies the descriptor rather than this, so it never touches the object after the
    // destructor runs.
    int listen_fd = listen_fd_;
    std::thread([listen_fd, on_launch = std::move(on_launch)] {
        for (;;) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // Only interruption and an aborted connection retry; any other accept error ends
                // the thread.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            ucred peer{};
            socklen_t len = sizeof(peer);
            // A failed credential query counts as another user, and the warning then logs uid 0
            // from the zeroed struct.
            bool same_user =
                ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
            if (!same_user) {
                logging::warn("orvik::app", "refused a hand-over from another user (uid {})", peer.uid);
                ::close(fd);
                continue;
            }
            std::string line = read_line(fd);
            // The reply goes out and the connection closes before parsing, so a slow on_launch
            // never keeps a second launch waiting.
            write_all(fd, "ok\n");
            ::close(fd);
            // With exceptions off, bad JSON yields a discarded value, which is not an object and
            // is skipped.
            auto message = nlohmann::json::parse(line, nullptr, false);
            if (!message.is_object()) continue;
            SecondLaunch launch;
            // Non-string items are dropped; a missing args or cwd leaves that field empty.
            if (message.contains("args") && message["args"].is_array()) {
                for (const auto& arg : message["args"])
                    if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
            }
            if (message.contains("cwd") && message["cwd"].is_string())
                launch.cwd = message["cwd"].get<std::string>();
            // on_launch runs on this accept thread, not on the main thread.
            on_launch(std::move(launch));
        }
    }).detach();
}

}  // namespace orvik::app
