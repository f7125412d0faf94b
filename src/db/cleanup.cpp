/*
 * Reads the retention period from the parsed config store and turns it into a Unix-seconds cut-off
 * that cannot wrap. That cut-off is used to delete old unpinned search history and audit log rows.
 * emit sends each outcome line to the log under the "orvik::db" target and to an optional
 * observer. run_startup_cleanup ties these together and reports a failure by logging it instead of
 * returning it.
 */
#include "db/cleanup.hpp"

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"

namespace orvik::db {

namespace {
constexpr std::string_view kTarget = "orvik::db";
constexpr std::int64_t kSecondsPerDay = 86400;
}  // namespace

std::optional<std::int64_t> retention_days_from_store(const Result<nlohmann::json>& store) {
    // An unreadable or non-object store falls back to 90 days, whereas an object without
    // compliance means no limit.
    if (!store || !store->is_object()) return kDefaultRetentionDays;
    auto compliance = store->find("compliance");
    if (compliance == store->end()) return std::nullopt;
    if (!compliance->is_object()) return kDefaultRetentionDays;
    auto days = compliance->find("dataRetentionDays");
    if (days == compliance->end() || days->is_null()) return std::nullopt;
    // Checked before the signed branch: nlohmann reports non-negative integers as unsigned, and
    // is_number_integer is also true for them. Values above the int64 maximum fall back to 90.
    // Example: 30 gives 30 and 0 gives 90.
    if (days->is_number_unsigned()) {
        auto value = days->get<std::uint64_t>();
        if (value >= 1 && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(value);
        return kDefaultRetentionDays;
    }
    // Reached by negative integers: -5 falls through to 90, as do floats, strings and booleans.
    if (days->is_number_integer()) {
        auto value = days->get<std::int64_t>();
        if (value >= 1) return value;
    }
    return kDefaultRetentionDays;
}

// Example: now 1,000,000 and 1 day give 1,000,000 − 86,400 = 913,600.
std::int64_t retention_cutoff(std::int64_t now_seconds, std::int64_t days) {
    std::int64_t span = 0;
    std::int64_t cutoff = 0;
    if (__builtin_mul_overflow(days, kSecondsPerDay, &span) ||
        __builtin_sub_overflow(now_seconds, span, &cutoff))
        return days > 0 ? std::numeric_limits<std::int64_t>::min() : now_seconds;
    return cutoff;
}

Result<PurgeCounts> purge_old_records(const PoolHandle& pool, std::int64_t days) {
    // Callers pass 1 or more; anything else would put the cut-off at or after
    // now and delete fresh rows.
    if (days < 1) return fail("retention period must be at least 1 day");
    // Current Unix time in whole seconds, read from core::now.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(core::now().time_since_epoch()).count();
    const auto cutoff = retention_cutoff(now, days);
    PurgeCounts counts;
    // Pinned history rows are kept however old. ORVIK_TRY returns the first statement's error
    // before the audit delete runs.
    counts.history = static_cast<std::uint64_t>(ORVIK_TRY(
        pool->execute("DELETE FROM search_history WHERE created_at < ? AND is_pinned = 0", cutoff)));
    counts.audit = static_cast<std::uint64_t>(
        ORVIK_TRY(pool->execute("DELETE FROM search_audit_log WHERE created_at < ?", cutoff)));
    return counts;
}

void emit(const LogSink& observer, LogLine line) {
    // Whether the line is written to the log depends on its level being enabled for this target;
    // the observer sees every line regardless.
    if (logging::enabled(line.level, kTarget)) {
        if (line.field)
            logging::write_event(line.level, kTarget, line.message,
                                 {logging::Field{line.field->first, line.field->second}});
        else
            logging::write_event(line.level, kTarget, line.message);
    }
    if (observer) observer(line);
}

void run_startup_cleanup(const PoolHandle& pool, std::int64_t days, const LogSink& observer) {
    auto purged = purge_old_records(pool, days);
    if (!purged) {
        // A failure ends here as an error line; the caller gets no status back.
        emit(observer, {logging::Level::Error, fmt::format("Startup cleanup failed: {}", purged.error())});
        return;
    }
    if (purged->history == 0 && purged->audit == 0) return;
    emit(observer, {
                       logging::Level::Info,
                       fmt::format("Startup cleanup: pruned {} search history + {} audit entries (>{} days)",
                                   purged->history, purged->audit, days),
                   });
}

}  // namespace orvik::db
