#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "core/result.hpp"

namespace orvik::shell {

using Reply = std::function<void(Result<nlohmann::json>)>;
// Takes one page request; returns false when the name is unknown (the shell
// then answers "Command {} not found"). Otherwise `reply` is called once.
using RequestHandler = std::function<bool(const std::string& cmd, nlohmann::json args, Reply reply)>;

}  // namespace orvik::shell
