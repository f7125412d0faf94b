#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace orvik::config {

// The entries of one store, in ascending key order. Only reachable under the
// store's lock.
class StoreEntries {
public:
    std::optional<nlohmann::json> get(std::string_view key) const;
    bool has(std::string_view key) const;
    void set(std::string_view key, nlohmann::json value);
    // False when the key was absent.
    bool remove(std::string_view key);
    void clear();
    std::vector<std::string> keys() const;
    std::vector<nlohmann::json> values() const;
    std::vector<std::pair<std::string, nlohmann::json>> entries() const;
    std::size_t length() const;

    struct Data;

private:
    friend class StoreFile;
    explicit StoreEntries(Data& data) : data_(&data) {}
    Data* data_;
};

// A JSON key-value file ("config-store.json", "webhooks-store.json", ...) in
// the application data folder. One instance per file in the process, shared
// by every open, so writers of different keys never undo each other. A
// missing file opens as an empty store; a file that does not parse fails to
// open and is never overwritten. Every change schedules a save 100 ms after
// the last change; save() writes at once. Files are written atomically
// (temporary file, fsync, rename) with mode 0600 in a 0700 folder. All
// operations may be called from any thread.
class StoreFile {
public:
    // `name` must be a plain file name: no separators, not "." or "..".
    static Result<std::shared_ptr<StoreFile>> open(std::string_view name);
    static Result<std::shared_ptr<StoreFile>> open_in(const std::filesystem::path& folder,
                                                      std::string_view name);
    // The instance already open for `name` in the application data folder,
    // without touching the disk.
    static std::shared_ptr<StoreFile> find(std::string_view name);

    const std::string& name() const { return name_; }
    const std::filesystem::path& path() const { return path_; }

    std::optional<nlohmann::json> get(std::string_view key) const;
    bool has(std::string_view key) const;
    void set(std::string_view key, nlohmann::json value);
    bool remove(std::string_view key);
    void clear();
    std::vector<std::string> keys() const;
    std::vector<nlohmann::json> values() const;
    std::vector<std::pair<std::string, nlohmann::json>> entries() const;
    std::size_t length() const;

    // Runs `change` with the store locked, so a read-modify-write sequence
    // is never interleaved with another writer; schedules a save when the
    // entries changed.
    void update(const std::function<void(StoreEntries&)>& change);

    // Writes the whole store to its file now.
    Status save();
    // Reads the file again, replacing the entries; on failure the entries
    // stay as they were.
    Status reload();

    ~StoreFile();
    StoreFile(const StoreFile&) = delete;
    StoreFile& operator=(const StoreFile&) = delete;

private:
    StoreFile(std::string name, std::filesystem::path path);
    void changed();

    std::string name_;
    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::unique_ptr<StoreEntries::Data> data_;
    std::mutex write_mutex_;
    unsigned long long written_snapshot_ = 0;
};

// Runs every pending delayed save now and waits for one in progress; for
// orderly exits and tests.
void flush_store_saves();

// Forgets every open store (after flushing), as a new process would. Tests
// only.
void discard_open_stores();

inline constexpr std::string_view kConfigStoreName = "config-store.json";

}  // namespace orvik::config
