#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/result.hpp"
#include "shell/request_handler.hpp"

namespace orvik::shell::headless {

// The test bridge of `orvik --headless --bridge PORT`: the packed page and
// the page channel over HTTP on 127.0.0.1 for a browser. Page files are
// served as they are; every channel request (POST /invoke, GET /events)
// needs the random token as a bearer token, and requests naming another
// host or origin are refused, so other sites the browser visits cannot use it.
class Bridge {
public:
    // Port 0 picks a free port.
    static Result<std::unique_ptr<Bridge>> start(std::uint16_t port, RequestHandler handler);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    std::uint16_t port() const;
    const std::string& token() const;
    // The address a browser opens: the page with the token in the fragment.
    std::string page_url() const;

    // Sends one event line {"event","payload"} to every open event stream.
    void publish(const nlohmann::json& event);

    struct Impl;

private:
    explicit Bridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::shell::headless
