/*
 * An in-memory credential store keyed by service and account and guarded by one mutex, plus a
 * guard class that installs it as the platform store and later puts the previous one back. Each
 * operation first records a Call with the calling thread's id, then fails if a failure is scripted
 * for its op and account. Reads can be held: after hold_reads, a read blocks until release_reads,
 * and wait_for_held_read lets a test wait until some read is parked.
 */
#include "support/fake_credentials.hpp"

#include "core/version.hpp"

namespace orvik::testing {

Status FakeCredentialStore::scripted(Op op, std::string_view account) const {
    // The exact account is tried first, then an empty account, which acts as a wildcard for that
    // op.
    for (const auto& key : {std::pair{op, std::string(account)}, std::pair{op, std::string()}}) {
        if (auto it = failures_.find(key); it != failures_.end()) return ::orvik::fail(it->second);
    }
    return {};
}

void FakeCredentialStore::record(Op op, std::string_view service, std::string_view account) {
    // Takes no lock itself; every caller already holds mutex_.
    calls_.push_back({op, std::string(service), std::string(account), std::this_thread::get_id()});
}

Status FakeCredentialStore::open(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    record(Op::Open, service, account);
    return scripted(Op::Open, account);
}

Result<std::optional<std::string>> FakeCredentialStore::read(std::string_view service,
                                                             std::string_view account) {
    std::unique_lock lock(mutex_);
    record(Op::Read, service, account);
    if (holding_) {
        // Counting and notifying lets wait_for_held_read wake up. wait releases mutex_ while
        // blocked, so other calls and release_reads can proceed.
        ++held_reads_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
    }
    // Failures are checked after the hold, so a failure scripted while the read was parked still
    // applies.
    ORVIK_TRY(scripted(Op::Read, account));
    auto it = entries_.find({std::string(service), std::string(account)});
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

Status FakeCredentialStore::write(std::string_view service, std::string_view account,
                                  std::string_view value) {
    std::lock_guard lock(mutex_);
    record(Op::Write, service, account);
    ORVIK_TRY(scripted(Op::Write, account));
    entries_[{std::string(service), std::string(account)}] = std::string(value);
    return {};
}

Result<bool> FakeCredentialStore::remove(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    record(Op::Remove, service, account);
    ORVIK_TRY(scripted(Op::Remove, account));
    // Returns true only when an entry existed and was erased.
    return entries_.erase({std::string(service), std::string(account)}) > 0;
}

void FakeCredentialStore::fail(Op op, const std::string& account, const std::string& reason) {
    std::lock_guard lock(mutex_);
    failures_[{op, account}] = reason;
}

void FakeCredentialStore::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void FakeCredentialStore::hold_reads() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

void FakeCredentialStore::release_reads() {
    {
        std::lock_guard lock(mutex_);
        holding_ = false;
    }
    // Notified after unlocking, so woken readers need not wait for the lock.
    changed_.notify_all();
}

void FakeCredentialStore::wait_for_held_read() {
    std::unique_lock lock(mutex_);
    // Nothing here resets held_reads_, so once any read has been held, this returns at once.
    changed_.wait(lock, [&] { return held_reads_ > 0; });
}

void FakeCredentialStore::put(const std::string& account, const std::string& value) {
    std::lock_guard lock(mutex_);
    // put and get always use kAppIdentifier as the service.
    entries_[{std::string(kAppIdentifier), account}] = value;
}

std::optional<std::string> FakeCredentialStore::get(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({std::string(kAppIdentifier), account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, std::string> FakeCredentialStore::entries(const std::string& service) const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : entries_)
        if (key.first == service) out[key.second] = value;
    return out;
}

std::vector<FakeCredentialStore::Call> FakeCredentialStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

ScopedFakeCredentialStore::ScopedFakeCredentialStore()
    : fake_(std::make_shared<FakeCredentialStore>()), previous_(platform::credential_store()) {
    platform::set_credential_store(fake_);
}

ScopedFakeCredentialStore::~ScopedFakeCredentialStore() { platform::set_credential_store(previous_); }

}  // namespace orvik::testing
