#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/result.hpp"
#include "shell/app_context.hpp"

namespace orvik::shell {

// The page's HTTP bridge: "fetch" checks a request against the scope and
// keeps it under a resource id, "fetch_send" performs it (and waits),
// "fetch_read_body" hands the body over, the cancels drop it.
// Redirects are never followed, since a redirect could leave the scope.
class HttpBridge {
public:
    explicit HttpBridge(const AppContext& context);
    ~HttpBridge();
    HttpBridge(const HttpBridge&) = delete;
    HttpBridge& operator=(const HttpBridge&) = delete;

    // `operation` is the part after "plugin:http|".
    Result<nlohmann::json> run(std::string_view operation, const nlohmann::json& args);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::shell
