#include "shell/headless/channel.hpp"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace orvik::shell::headless {

int run_channel(std::istream& in, std::ostream& out) {
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        nlohmann::json reply;
        auto request = nlohmann::json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            reply = {{"id", nullptr}, {"error", "invalid request line"}};
        } else {
            reply["id"] = request.value("id", nlohmann::json());
            std::string name = request.contains("cmd") && request["cmd"].is_string() ? request["cmd"].get<std::string>() : "";
            reply["error"] = fmt::format("Command {} not found", name);
        }
        out << reply.dump() << '\n' << std::flush;
    }
    return 0;
}

}  // namespace orvik::shell::headless
