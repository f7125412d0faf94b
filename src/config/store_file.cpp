/*
 * Keeps one shared in-memory instance per store file and writes changes back to disk after a short
 * delay. open_in reads the file once under the registry lock and registers the instance by
 * absolute path, and later opens and find hand back that same instance. Every read and write goes
 * through a StoreEntries view over a sorted vector while the store's lock is held, and each change
 * bumps a revision counter. update compares revisions and, on a change, passes the store to a
 * detached Saver thread that debounces saves. save writes a snapshot atomically and skips any
 * snapshot no newer than the last one written.
 */
#include "config/store_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/paths.hpp"
#include "json/reader.hpp"
#include "logging/log.hpp"

namespace orvik::config {

using nlohmann::json;

// Lookups binary-search items, so they depend on items staying in ascending key order; set keeps
// that order by inserting at the lower_bound position.
struct StoreEntries::Data {
    // In ascending key order, as the file is written.
    std::vector<std::pair<std::string, json>> items;
    // Bumped on every change; a save writes the snapshot it took.
    unsigned long long revision = 0;

    // The comparator takes a string_view, so a lookup builds no std::string.
    auto lower_bound(std::string_view key) {
        return std::lower_bound(items.begin(), items.end(), key,
                                [](const auto& item, std::string_view k) { return item.first < k; });
    }
    // lower_bound lands on the first key not less than `key`, so an exact match still has to be
    // checked. For example, with items a and c, looking up b lands on c, which is rejected.
    auto find(std::string_view key) {
        auto it = lower_bound(key);
        return it != items.end() && it->first == key ? it : items.end();
    }
    auto find(std::string_view key) const { return const_cast<Data*>(this)->find(key); }
};

namespace {

// The debounce window: each change moves a pending save's due time to now plus 100 ms.
constexpr auto kSaveDelay = std::chrono::milliseconds(100);

std::string errno_text(int error) { return std::strerror(error); }

// A separator, "." or ".." would resolve to a path outside the store's folder, and an embedded NUL
// would cut the name short at the system call.
Status validate_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return fail(fmt::format("invalid store name {}: a store is a plain file name", name));
    return {};
}

// A missing file (ENOENT) yields an empty store. Any other open error, a read error, a parse
// failure or a top-level value that is not an object fails instead, so no instance exists that
// could later save over that file.
Result<StoreEntries::Data> read_file(const std::filesystem::path& path, const std::string& name) {
    StoreEntries::Data data;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const int error = errno;
        if (error == ENOENT) return data;
        return fail(fmt::format("could not read {}: {}", path.string(), errno_text(error)));
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return fail(fmt::format("could not read {}: {}", path.string(), errno_text(errno)));
    auto document = ::orvik::json::parse(buffer.str());
    if (!document) return fail(fmt::format("could not parse {}: {}", name, document.error()));
    auto parsed = document->take();
    if (!parsed.is_object())
        return fail(fmt::format("could not parse {}: the file does not hold a JSON object", name));
    data.items.reserve(parsed.size());
    for (auto& [key, value] : parsed.items()) data.items.emplace_back(key, std::move(value));
    return data;
}

// Creates missing folders with mode 0700 and tightens the store's own folder,
// since store files may hold secrets.
Status prepare_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        // Creates parents first. Recursion stops at an empty parent or at the root, whose parent
        // is itself.
        if (!folder.parent_path().empty() && folder.parent_path() != folder)
            ORVIK_TRY(prepare_folder(folder.parent_path()));
        // EEXIST is accepted because another thread or process may create the folder between the
        // exists check and mkdir.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return fail(fmt::format("could not create {}: {}", folder.string(), errno_text(errno)));
    }
    return {};
}

// The temporary file sits in the destination folder, so rename replaces the target in one step and
// readers see either the old file or the new one whole.
Status write_atomically(const std::filesystem::path& path, const std::string& text) {
    const auto folder = path.parent_path();
    ORVIK_TRY(prepare_folder(folder));
    struct stat info {};
    // Tightens a folder that the group or others can access to 0700. A failed stat or chmod is
    // ignored and the write goes on.
    if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);

    // mkstemp replaces the XXXXXX suffix with a unique value, so concurrent writers of the same
    // store never share a temporary file.
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());  // created with mode 0600
    if (fd < 0) return fail(fmt::format("could not write {}: {}", path.string(), errno_text(errno)));
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(fmt::format("could not write {}: {}", path.string(), errno_text(error)));
    };
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop continues with the remainder and
    // retries after a signal interruption.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return abandon(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the final name never points at contents that are
    // only cached.
    if (::fsync(fd) != 0) return abandon(errno);
    // After a failed close the descriptor must not be closed again, so abandon is not used here
    // and only the temporary file is removed.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(fmt::format("could not write {}: {}", path.string(), errno_text(error)));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(fmt::format("could not write {}: {}", path.string(), errno_text(error)));
    }
    // The rename itself must reach the disk too.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

// Process-wide registry of open stores and the delayed-save worker. Never
// destroyed: detached threads may still save while the process exits.
struct Registry {
    std::mutex mutex;
    std::map<std::filesystem::path, std::shared_ptr<StoreFile>> open;
};

Registry& registry() {
    static auto* value = new Registry;
    return *value;
}

class Saver {
public:
    // A store that is already pending keeps its single entry, with the due time moved to now plus
    // 100 ms, so a burst of changes ends in one save 100 ms after the last change. The worker
    // thread is started on the first call and detached.
    void schedule(std::shared_ptr<StoreFile> store) {
        {
            std::lock_guard lock(mutex_);
            const auto due = std::chrono::steady_clock::now() + kSaveDelay;
            auto it = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const auto& p) { return p.first == store; });
            if (it != pending_.end())
                it->second = due;
            else
                pending_.emplace_back(std::move(store), due);
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        // Notifying after the lock is released lets the woken worker take the lock at once and
        // recompute the earliest due time.
        wake_.notify_all();
    }

    // Takes every pending store regardless of its due time, waits until the worker finishes any
    // save it has already started, then saves the taken stores on the calling thread.
    void flush() {
        std::vector<std::shared_ptr<StoreFile>> due;
        {
            std::unique_lock lock(mutex_);
            for (auto& [store, when] : pending_) due.push_back(store);
            pending_.clear();
            idle_.wait(lock, [&] { return in_progress_ == 0; });
        }
        for (auto& store : due) save(*store);
    }

private:
    static void save(StoreFile& store) {
        if (auto saved = store.save(); !saved)
            logging::error("orvik::config", "could not save {}: {}", store.name(), saved.error());
    }

    // Holds the lock except while saving. Every wake, whether timed or notified, loops back and
    // picks the earliest due entry again, because schedule may have changed it.
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty()) {
                wake_.wait(lock);
                continue;
            }
            auto next = std::min_element(pending_.begin(), pending_.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
            // Copied: the vector may grow while the lock is released inside the wait.
            const auto due = next->second;
            if (std::chrono::steady_clock::now() < due) {
                wake_.wait_until(lock, due);
                continue;
            }
            auto store = std::move(next->first);
            pending_.erase(next);
            // Counted before unlocking so that a flush which has already cleared pending_ still
            // waits for this save.
            ++in_progress_;
            lock.unlock();
            save(*store);
            // The worker's reference is dropped before relocking, so a store that is no longer
            // registered can be destroyed without the saver lock held.
            store.reset();
            lock.lock();
            --in_progress_;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<std::pair<std::shared_ptr<StoreFile>, std::chrono::steady_clock::time_point>> pending_;
    // The number of saves running outside the lock; flush waits for it to reach 0.
    int in_progress_ = 0;
    bool started_ = false;
};

Saver& saver() {
    static auto* value = new Saver;
    return *value;
}

}  // namespace

// ---- StoreEntries ----

std::optional<json> StoreEntries::get(std::string_view key) const {
    auto it = data_->find(key);
    if (it == data_->items.end()) return std::nullopt;
    return it->second;
}

bool StoreEntries::has(std::string_view key) const { return data_->find(key) != data_->items.end(); }

// With items a and c, set b lands on c and inserts before it, giving a, b, c; set c replaces the
// value in place. The revision rises either way, even if the value is equal, so a save is
// scheduled.
void StoreEntries::set(std::string_view key, json value) {
    auto it = data_->lower_bound(key);
    if (it != data_->items.end() && it->first == key)
        it->second = std::move(value);
    else
        data_->items.emplace(it, std::string(key), std::move(value));
    ++data_->revision;
}

// An absent key leaves the revision unchanged, so update schedules no save.
bool StoreEntries::remove(std::string_view key) {
    auto it = data_->find(key);
    if (it == data_->items.end()) return false;
    data_->items.erase(it);
    ++data_->revision;
    return true;
}

void StoreEntries::clear() {
    data_->items.clear();
    ++data_->revision;
}

std::vector<std::string> StoreEntries::keys() const {
    std::vector<std::string> out;
    out.reserve(data_->items.size());
    for (const auto& item : data_->items) out.push_back(item.first);
    return out;
}

std::vector<json> StoreEntries::values() const {
    std::vector<json> out;
    out.reserve(data_->items.size());
    for (const auto& item : data_->items) out.push_back(item.second);
    return out;
}

std::vector<std::pair<std::string, json>> StoreEntries::entries() const { return data_->items; }

std::size_t StoreEntries::length() const { return data_->items.size(); }

// ---- StoreFile ----

StoreFile::StoreFile(std::string name, std::filesystem::path path)
    : name_(std::move(name)), path_(std::move(path)), data_(std::make_unique<StoreEntries::Data>()) {}

StoreFile::~StoreFile() = default;

Result<std::shared_ptr<StoreFile>> StoreFile::open(std::string_view name) {
    return open_in(core::app_data_dir(), name);
}

Result<std::shared_ptr<StoreFile>> StoreFile::open_in(const std::filesystem::path& folder,
                                                      std::string_view name) {
    ORVIK_TRY(validate_name(name));
    // Absolute, lexically normalized paths key the registry, so different spellings of the same
    // folder, such as a relative one or one containing "..", map to one instance.
    const auto path = std::filesystem::absolute(folder).lexically_normal() / std::string(name);
    auto& reg = registry();
    // The registry lock is held across the file read, so two threads opening the same path at once
    // cannot both create an instance.
    std::lock_guard lock(reg.mutex);
    if (auto it = reg.open.find(path); it != reg.open.end()) return it->second;
    auto data = ORVIK_TRY(read_file(path, std::string(name)));
    std::shared_ptr<StoreFile> store(new StoreFile(std::string(name), path));
    *store->data_ = std::move(data);
    reg.open.emplace(path, store);
    return store;
}

std::shared_ptr<StoreFile> StoreFile::find(std::string_view name) {
    // An invalid name gives nullptr instead of an error.
    if (!validate_name(name)) return nullptr;
    const auto path = std::filesystem::absolute(core::app_data_dir()).lexically_normal() / std::string(name);
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    auto it = reg.open.find(path);
    return it == reg.open.end() ? nullptr : it->second;
}

std::optional<json> StoreFile::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return StoreEntries(*data_).get(key);
}

bool StoreFile::has(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return StoreEntries(*data_).has(key);
}

void StoreFile::set(std::string_view key, json value) {
    update([&](StoreEntries& entries) { entries.set(key, std::move(value)); });
}

bool StoreFile::remove(std::string_view key) {
    bool removed = false;
    update([&](StoreEntries& entries) { removed = entries.remove(key); });
    return removed;
}

void StoreFile::clear() {
    update([](StoreEntries& entries) { entries.clear(); });
}

std::vector<std::string> StoreFile::keys() const {
    std::lock_guard lock(mutex_);
    return StoreEntries(*data_).keys();
}

std::vector<json> StoreFile::values() const {
    std::lock_guard lock(mutex_);
    return StoreEntries(*data_).values();
}

std::vector<std::pair<std::string, json>> StoreFile::entries() const {
    std::lock_guard lock(mutex_);
    return data_->items;
}

std::size_t StoreFile::length() const {
    std::lock_guard lock(mutex_);
    return data_->items.size();
}

void StoreFile::update(const std::function<void(StoreEntries&)>& change) {
    bool modified = false;
    {
        std::lock_guard lock(mutex_);
        const auto before = data_->revision;
        StoreEntries entries(*data_);
        change(entries);
        modified = data_->revision != before;
    }
    // changed runs after the store lock is released, so the store lock is never held while the
    // registry and saver locks are taken.
    if (modified) changed();
}

void StoreFile::changed() {
    auto& reg = registry();
    std::shared_ptr<StoreFile> self;
    {
        std::lock_guard lock(reg.mutex);
        // Only the instance the registry still holds for path_ is scheduled; the check compares
        // addresses.
        if (auto it = reg.open.find(path_); it != reg.open.end() && it->second.get() == this)
            self = it->second;
    }
    // A store discarded by a test is no longer saved behind its back.
    if (self) saver().schedule(std::move(self));
}

// A fresh store at revision 0 takes snapshot 1, which is above written_snapshot_ 0, so it is
// written. A second save with no change takes snapshot 1 again and returns without writing.
Status StoreFile::save() {
    std::string text;
    unsigned long long snapshot = 0;
    {
        std::lock_guard lock(mutex_);
        json object = json::object();
        for (const auto& [key, value] : data_->items) object[key] = value;
        text = object.dump(2) + "\n";
        snapshot = data_->revision + 1;  // 0 stays "nothing written yet"
    }
    // The entries lock is already released here, so readers and writers of entries are not blocked
    // during disk I/O; write_mutex_ alone orders the writers.
    std::lock_guard lock(write_mutex_);
    // This snapshot or a newer one already reached the disk: writing again
    // would at best repeat it and at worst undo a newer one.
    if (snapshot <= written_snapshot_) return {};
    ORVIK_TRY(write_atomically(path_, text));
    // Advanced only after a successful write, so a failed write is attempted again by the next
    // save.
    written_snapshot_ = snapshot;
    return {};
}

// The file is read outside the lock. The revision is set above the old one so the next save is not
// skipped as already written: if revision 3 was written as snapshot 4, then after reload the
// revision is 4 and the next save takes snapshot 5. reload itself schedules no save.
Status StoreFile::reload() {
    auto data = ORVIK_TRY(read_file(path_, name_));
    std::lock_guard lock(mutex_);
    data.revision = data_->revision + 1;
    *data_ = std::move(data);
    return {};
}

void flush_store_saves() { saver().flush(); }

void discard_open_stores() {
    // Flushing first lets pending saves of the instances about to be forgotten reach the disk.
    flush_store_saves();
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.open.clear();
}

}  // namespace orvik::config
