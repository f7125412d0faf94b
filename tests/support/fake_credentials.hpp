#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/credentials.hpp"

namespace orvik::testing {

// An in-memory credential store whose failures can be scripted per account
// and per operation, and whose reads can be held back to imitate a keyring
// waiting on a prompt.
class FakeCredentialStore final : public platform::CredentialStore {
public:
    enum class Op { Open, Read, Write, Remove };

    struct Call {
        Op op;
        std::string service;
        std::string account;
        std::thread::id thread;
    };

    Status open(std::string_view service, std::string_view account) override;
    Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    Status write(std::string_view service, std::string_view account, std::string_view value) override;
    Result<bool> remove(std::string_view service, std::string_view account) override;

    // Makes every `op` on `account` fail with `reason`; an empty account
    // stands for every account.
    void fail(Op op, const std::string& account, const std::string& reason);
    void clear_failures();

    // Reads block until release_reads() while held.
    void hold_reads();
    void release_reads();
    // Waits until a held read has started (for tests that act meanwhile).
    void wait_for_held_read();

    // Direct access to the entries under the default service.
    void put(const std::string& account, const std::string& value);
    std::optional<std::string> get(const std::string& account) const;
    std::map<std::string, std::string> entries(const std::string& service) const;
    std::vector<Call> calls() const;

private:
    Status scripted(Op op, std::string_view account) const;
    void record(Op op, std::string_view service, std::string_view account);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<std::string, std::string>, std::string> entries_;
    std::map<std::pair<Op, std::string>, std::string> failures_;
    std::vector<Call> calls_;
    bool holding_ = false;
    int held_reads_ = 0;
};

// Installs a fresh fake as the process credential store for the lifetime of
// the object and puts the previous store back afterwards.
class ScopedFakeCredentialStore {
public:
    ScopedFakeCredentialStore();
    ~ScopedFakeCredentialStore();
    ScopedFakeCredentialStore(const ScopedFakeCredentialStore&) = delete;
    ScopedFakeCredentialStore& operator=(const ScopedFakeCredentialStore&) = delete;

    FakeCredentialStore& operator*() const { return *fake_; }
    FakeCredentialStore* operator->() const { return fake_.get(); }

private:
    std::shared_ptr<FakeCredentialStore> fake_;
    std::shared_ptr<platform::CredentialStore> previous_;
};

}  // namespace orvik::testing
