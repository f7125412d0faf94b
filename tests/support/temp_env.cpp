/*
 * Gives a test its own HOME and XDG folders. The constructor makes a unique folder and its
 * subfolders, then points the variables at them through `set`, which saves each previous value.
 * The destructor restores those values and deletes the tree. `read_file` reads a whole file as
 * bytes.
 */
#include "support/temp_env.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace orvik::test {

TempEnv::TempEnv() {
    // `mkdtemp` overwrites the trailing XXXXXX in place, so the string must be writable and is
    // reused as the final path.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    for (const auto& dir : {home(), data_home(), config_home(), state_home(), runtime_dir()})
        std::filesystem::create_directories(dir);
    ::chmod(runtime_dir().c_str(), 0700);
    set("HOME", home().string());
    set("XDG_DATA_HOME", data_home().string());
    set("XDG_CONFIG_HOME", config_home().string());
    set("XDG_STATE_HOME", state_home().string());
    set("XDG_RUNTIME_DIR", runtime_dir().string());
}

TempEnv::~TempEnv() {
    // Restored newest first, so a variable set twice ends at its first saved value. For example,
    // HOME A set to B then C restores B, then A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second)
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
            ::unsetenv(it->first.c_str());
    }
    // Every filesystem error is swallowed so the destructor never throws.
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them removable first.
    for (auto entry = std::filesystem::recursive_directory_iterator(root_, ignored);
         entry != std::filesystem::recursive_directory_iterator(); entry.increment(ignored)) {
        // Symlinks are skipped so permissions outside the tree are left alone.
        if (entry->is_directory(ignored) && !entry->is_symlink(ignored))
            std::filesystem::permissions(entry->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(root_, ignored);
}

void TempEnv::set(const std::string& name, const std::optional<std::string>& value) {
    const char* previous = std::getenv(name.c_str());
    saved_.emplace_back(name, previous != nullptr ? std::optional<std::string>(previous) : std::nullopt);
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

std::string read_file(const std::filesystem::path& path) {
    // A missing or unreadable file makes the stream fail, so the iterator range is empty and "" is
    // returned.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orvik::test
