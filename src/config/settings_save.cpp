/*
 * Saves settings sent from the page and serves them back without secrets. save_app_config waits
 * for start-up hydration and serializes saves with a process-wide mutex. It refuses a save that
 * would send an existing secret to a changed destination without a new one, then merges the
 * incoming record over the current one. It writes the credentials, then the settings file, then
 * the in-memory record, undoing earlier steps when a later one fails, and finally hands on the
 * sync interval. The destination guard is table-driven: each row pairs a moved test with the
 * secret fields sent to that destination.
 */
#include "config/settings_save.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "config/embedding_url.hpp"
#include "config/secrets.hpp"
#include "indexing/sync_interval.hpp"
#include "logging/log.hpp"

namespace orvik::config {
namespace {

using nlohmann::json;
using Member = std::string AppConfig::*;

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool url_moved(std::string_view before, std::string_view after) {
    return without_trailing_slashes(before) != without_trailing_slashes(after);
}

// Passing the URL member as a template argument gives each row a plain function, which the
// function pointer in GuardRow requires.
template <Member Url>
bool url_row_moved(const AppConfig& old, const AppConfig& next) {
    return url_moved(old.*Url, next.*Url);
}

bool embedding_moved(const AppConfig& old, const AppConfig& next) {
    // Compares resolved addresses, so a provider switch counts as a move only when it changes the
    // effective URL.
    return url_moved(embedding_base_url(old), embedding_base_url(next));
}

// The password is the account's, so a new user name is a new destination too.
bool nextcloud_moved(const AppConfig& old, const AppConfig& next) {
    return url_moved(old.nextcloud_url, next.nextcloud_url) ||
           old.nextcloud_username != next.nextcloud_username;
}

// The token was issued by one provider and is sent to whichever is chosen.
bool email_moved(const AppConfig& old, const AppConfig& next) {
    return old.email_provider != next.email_provider;
}

struct GuardRow {
    std::string_view label;  // empty for the embedding row
    bool (*moved)(const AppConfig& old, const AppConfig& next);
    // A nullptr slot is skipped by any_secret_set.
    std::array<Member, 2> secrets;  // the second may be unused
};

// Rows are checked in this order, and the first row that fires decides the message.
constexpr std::array<GuardRow, 12> kGuardRows{{
    {"", embedding_moved, {&AppConfig::embedding_api_key, nullptr}},
    {"Outline", url_row_moved<&AppConfig::outline_url>, {&AppConfig::outline_api_key, nullptr}},
    {"Joplin", url_row_moved<&AppConfig::joplin_url>, {&AppConfig::joplin_api_key, nullptr}},
    {"Wiki.js", url_row_moved<&AppConfig::wikijs_url>, {&AppConfig::wikijs_api_key, nullptr}},
    {"Ghost", url_row_moved<&AppConfig::ghost_url>, {&AppConfig::ghost_api_key, nullptr}},
    {"Karakeep", url_row_moved<&AppConfig::karakeep_url>, {&AppConfig::karakeep_api_key, nullptr}},
    {"Paperless", url_row_moved<&AppConfig::paperless_url>, {&AppConfig::paperless_token, nullptr}},
    {"Obsidian", url_row_moved<&AppConfig::obsidian_url>, {&AppConfig::obsidian_api_key, nullptr}},
    {"BookStack",
     url_row_moved<&AppConfig::bookstack_url>,
     {&AppConfig::bookstack_token_id, &AppConfig::bookstack_token_secret}},
    {"Qdrant", url_row_moved<&AppConfig::qdrant_url>, {&AppConfig::qdrant_api_key, nullptr}},
    {"Nextcloud", nextcloud_moved, {&AppConfig::nextcloud_password, nullptr}},
    {"Email", email_moved, {&AppConfig::email_access_token, nullptr}},
}};

bool any_secret_set(const AppConfig& config, const std::array<Member, 2>& secrets) {
    for (auto member : secrets)
        if (member != nullptr && !(config.*member).empty()) return true;
    return false;
}

std::mutex& save_mutex() {
    // One mutex for the whole process, so two saves never interleave their credential, file and
    // record steps.
    static std::mutex mutex;
    return mutex;
}

// One credential the save wrote, with what to put back.
struct WrittenSecret {
    std::string account;
    std::string previous;  // "" when there was none
};

// The value stored now; the in-memory one when the store cannot say.
std::string stored_value(std::string_view account, const std::string& in_memory) {
    auto entry = credential_store_entry(account);
    // Falling back to the in-memory value means an unreadable store leads to that value being
    // written back, rather than the entry being deleted.
    if (!entry) return in_memory;
    auto value = entry->store->read(entry->service, entry->account);
    if (!value) return in_memory;
    // A missing entry reads as "", so putting it back deletes the credential.
    return value->value_or(std::string());
}

void put_back(const std::vector<WrittenSecret>& written) {
    // Undoes the writes in the reverse of their order.
    for (auto it = written.rbegin(); it != written.rend(); ++it) {
        if (auto restored = store_secret(it->account, it->previous); !restored)
            logging::warn("orvik::config", "[secrets] could not put back {} after a failed save: {}",
                          it->account, restored.error());
    }
}

using StoreBefore = std::vector<std::pair<std::string, std::optional<json>>>;

void put_back(StoreFile& store, const StoreBefore& before) {
    // Each key gets its value from before the save; a key that did not exist then is removed
    // again.
    store.update([&](StoreEntries& entries) {
        for (const auto& [key, value] : before) {
            if (value)
                entries.set(key, *value);
            else
                entries.remove(key);
        }
    });
}

}  // namespace

AppConfig without_secrets(const AppConfig& config) {
    AppConfig copy = clone_app_config(config);
    // Every member listed in kSecretMembers is blanked in the copy.
    for (const auto& [key, member] : kSecretMembers) (copy.*member).clear();
    return copy;
}

Result<json> app_config_for_page(ConfigState& state) {
    AppConfig copy;
    {
        // The lock is held only for the copy; serialization runs after the guard is released.
        auto guard = ORVIK_TRY(state.lock());
        copy = clone_app_config(*guard);
    }
    return serialize_app_config(without_secrets(copy));
}

std::optional<std::string> destination_guard_refusal(const AppConfig& old, const AppConfig& next) {
    for (const auto& row : kGuardRows) {
        // A row fires only when old had a secret for it, next has none, and the destination moved.
        // For example, if the old Paperless token is set, the new one is "", and the URL changes
        // from a to b, the save is refused; typing a new token avoids this.
        if (!any_secret_set(old, row.secrets) || any_secret_set(next, row.secrets)) continue;
        if (!row.moved(old, next)) continue;
        if (row.label.empty())
            return std::string("Enter an embedding key for the new destination before saving it.");
        return fmt::format("Enter a {} key for the new destination before saving it.", row.label);
    }
    return std::nullopt;
}

Result<AppConfig> merge_app_config(const AppConfig& old, const AppConfig& next) {
    try {
        json merged = serialize_app_config(old);
        const json incoming = serialize_app_config(next);
        for (const auto& [key, value] : incoming.items()) {
            // An empty incoming secret over a non-empty old one keeps the old value, so the page,
            // which receives secrets blanked, can save without wiping them.
            if (is_secret_field(key) && value.is_string() && value.get_ref<const std::string&>().empty()) {
                const auto kept = merged.find(key);
                if (kept != merged.end() && kept->is_string() && !kept->get_ref<const std::string&>().empty())
                    continue;
            }
            // Every other key takes the incoming value, including an empty secret over an empty
            // old one.
            merged[key] = value;
        }
        return deserialize_app_config(merged);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
}

Status save_app_config(ConfigState& state, const AppConfig& next, const SaveOptions& options) {
    // Before the stored secrets are laid over the record, old would hold none
    // and no guard could fire.
    if (options.hydration != nullptr) wait_for_secrets(*options.hydration, options.secrets_wait);

    std::lock_guard save_lock(save_mutex());

    AppConfig old;
    {
        auto guard = ORVIK_TRY(state.lock());
        old = clone_app_config(*guard);
    }
    // The guard checks next as sent, before the merge fills in kept secrets.
    if (auto refusal = destination_guard_refusal(old, next)) return fail(std::move(*refusal));
    AppConfig merged = ORVIK_TRY(merge_app_config(old, next));

    // open_store lets the caller supply the store; otherwise the store named kConfigStoreName is
    // opened.
    auto store = ORVIK_TRY(options.open_store ? options.open_store() : StoreFile::open(kConfigStoreName));
    const json incoming = serialize_app_config(next);

    // Credentials first, in ascending key order; the first failure puts back
    // what this save wrote and ends it.
    std::vector<WrittenSecret> written;
    // nlohmann::json objects keep their keys sorted, which gives the ascending order.
    for (const auto& [key, value] : incoming.items()) {
        if (!is_secret_field(key) || !value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        // An empty secret is not written, leaving the stored credential as the merge keeps it.
        if (text.empty()) continue;
        std::string in_memory;
        for (const auto& [name, member] : kSecretMembers)
            if (name == key) in_memory = old.*member;
        // previous is read before the write so a later failure can restore exactly what was
        // stored.
        std::string previous = stored_value(key, in_memory);
        // The credential that failed is not yet in written, so only the earlier ones are put back.
        if (auto stored = store_secret(key, text); !stored) {
            put_back(written);
            return stored;
        }
        written.push_back({key, std::move(previous)});
    }

    // Then the settings file: every key, secrets as "".
    StoreBefore before;
    store->update([&](StoreEntries& entries) {
        for (const auto& [key, value] : incoming.items()) {
            before.emplace_back(key, entries.get(key));
            // Secrets go into the file as "" so that only the credential store holds them; before
            // records each key's prior value, or none, for the undo.
            entries.set(key, is_secret_field(key) ? json("") : value);
        }
    });
    // A failed save reverts the in-memory entries and then the credentials; the file is not saved
    // again on this path.
    if (auto saved = store->save(); !saved) {
        put_back(*store, before);
        put_back(written);
        return saved;
    }

    {
        auto guard = state.lock();
        if (!guard) {
            put_back(*store, before);
            (void)store->save();
            put_back(written);
            return fail(std::move(guard).error());
        }
        // Secrets the start-up laid over the record meanwhile (a save that
        // stopped waiting for them) stay, unless this save typed new ones.
        for (const auto& [name, member] : kSecretMembers) {
            // A field left empty in next whose live value now differs from old was changed after
            // old was copied, so the live value replaces the merged one.
            if ((next.*member).empty() && (**guard).*member != old.*member)
                merged.*member = (**guard).*member;
        }
        **guard = std::move(merged);
    }

    // The interval is handed on only after every store step has succeeded.
    if (options.hand_over_interval)
        options.hand_over_interval(next.sync_interval_hours);
    else
        indexing::set_sync_interval_hours(next.sync_interval_hours);
    return {};
}

std::vector<std::string> configured_secret_fields() {
    std::vector<std::string> keys;
    // Only the 15 AppConfig fields are checked, not the legacy keys; each read can block on the
    // credential store and logs when it fails.
    for (const auto key : SETTINGS_SECRET_FIELDS)
        if (read_secret(key)) keys.emplace_back(key);
    return keys;
}

}  // namespace orvik::config
