#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvik::test {

// A private home for one test: HOME and the XDG folders (data, config, state,
// runtime at mode 0700) point into a fresh temporary folder that is removed,
// with the previous environment restored, when the object goes.
class TempEnv {
public:
    TempEnv();
    ~TempEnv();
    TempEnv(const TempEnv&) = delete;
    TempEnv& operator=(const TempEnv&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path data_home() const { return root_ / "data"; }
    std::filesystem::path config_home() const { return root_ / "config"; }
    std::filesystem::path state_home() const { return root_ / "state"; }
    std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
    // Where the program's logs go under this environment.
    std::filesystem::path log_dir() const { return state_home() / "Orvik" / "logs"; }

    // Sets (or with nullopt unsets) a variable until the object goes.
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace orvik::test
