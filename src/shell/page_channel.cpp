/*
 * Serves page requests. Names with the shell operation prefix pass a permission check, are split
 * at '|' into an area and a name, and are handled by area: window, event, SQL, store, HTTP,
 * notification, process, clipboard, updater and app facts. Any other name goes to the command
 * dispatcher. Impl's mutex guards the lazily opened database pool, the open-store table and the
 * next resource id. Operations that wait on the network run on the task pool, and the rest answer
 * on the calling thread. Window work moves to the main thread when a runner for it exists.
 */
#include "shell/page_channel.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "config/store_file.hpp"
#include "core/tasks.hpp"
#include "db/migrations.hpp"
#include "db/pool.hpp"
#include "shell/http_bridge.hpp"
#include "shell/updater.hpp"

namespace orvik::shell {

using nlohmann::json;

namespace {

// Returns an empty string when args is not an object, the key is absent or its value is not a
// string, so callers cannot tell those cases apart from an explicit "".
std::string arg_text(const json& args, std::string_view key) {
    if (!args.is_object()) return {};
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Succeeds with a pointer into args whenever the key exists, even if its value is null. The
// pointer is only valid while args lives.
Result<const json*> require(const json& args, std::string_view key, std::string_view command) {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) return &*it;
    }
    return fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                            command, command, key));
}

// Rejects non-numbers and NaN or infinities, so later scaling and rounding always see a finite
// value.
Result<double> number(const json& args, std::string_view key, std::string_view command) {
    auto value = ORVIK_TRY(require(args, key, command));
    if (!value->is_number() || !std::isfinite(value->get<double>())) {
        return fail(fmt::format("invalid args `{}` for command `{}`: expected a number", key, command));
    }
    return value->get<double>();
}

json position_json(platform::PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
json size_json(platform::PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }

// An empty monitor name is sent as JSON null rather than "". workArea repeats the monitor's own
// position and size.
json monitor_json(const platform::Monitor& m) {
    return {{"name", m.name.empty() ? json() : json(m.name)},
            {"scaleFactor", m.scale_factor},
            {"position", position_json(m.position)},
            {"size", size_json(m.size)},
            {"workArea", {{"position", position_json(m.position)}, {"size", size_json(m.size)}}}};
}

// Turns a logical length into physical pixels, clamped to 0…1,000,000. For example, 800 at scale
// 1.25 becomes 1000, and -3 becomes 0.
unsigned to_physical(double logical, double scale) {
    double value = std::round(logical * scale);
    if (value < 0) return 0;
    if (value > 1e6) return 1000000;
    return static_cast<unsigned>(value);
}

// Binds the JSON value to parameter `index` of a raw statement.
int bind_json(sqlite3_stmt* stmt, int index, const json& value) {
    // Unsigned values above INT64_MAX cannot fit SQLite's 64-bit integer, so they are bound as
    // doubles. Arrays and objects fall to the default case and are bound as their JSON text.
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which the default case needs because `text`
    // dies on return.
    switch (value.type()) {
        case json::value_t::null:
            return sqlite3_bind_null(stmt, index);
        case json::value_t::boolean:
            return sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0);
        case json::value_t::number_integer:
            return sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
        case json::value_t::number_unsigned:
            if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
                return sqlite3_bind_double(stmt, index, value.get<double>());
            }
            return sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(value.get<std::uint64_t>()));
        case json::value_t::number_float:
            return sqlite3_bind_double(stmt, index, value.get<double>());
        case json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        default: {
            auto text = value.dump();
            return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    }
}

// SQLite NULL, and any other type, becomes JSON null. A BLOB becomes an array of byte values, so
// bytes 0x01 0xFF read back as [1,255].
json column_json(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(stmt, column);
        case SQLITE_FLOAT:
            return sqlite3_column_double(stmt, column);
        case SQLITE_TEXT:
            return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
        case SQLITE_BLOB: {
            auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, column));
            int size = sqlite3_column_bytes(stmt, column);
            json bytes = json::array();
            for (int i = 0; i < size; ++i) bytes.push_back(data[i]);
            return bytes;
        }
        default:
            return nullptr;
    }
}

// Finalizes the statement on every exit path of run_sql, including early error returns.
// sqlite3_finalize accepts a null pointer, so an empty guard is harmless.
struct StatementGuard {
    sqlite3_stmt* stmt = nullptr;
    ~StatementGuard() { sqlite3_finalize(stmt); }
};

// Binds page values to a statement: "$N" and "?N" take value N (a number
// used twice is one parameter), a bare "?" takes the value of its position.
Status bind_page_values(sqlite3* db, sqlite3_stmt* stmt, const json& values) {
    // Parameters are numbered from 1. For a bare "?", SQLite gives no name, and the value at the
    // parameter's own index is used.
    int count = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= count; ++i) {
        const char* raw = sqlite3_bind_parameter_name(stmt, i);
        std::size_t position = static_cast<std::size_t>(i);
        if (raw != nullptr) {
            std::string_view name(raw);
            auto digits = name.substr(1);
            // Any named form other than digits after '$' or '?' is refused, including ":name" and
            // "$name". Fewer than six digits keeps stoul well in range, so "?12" reads 12 and
            // "?123456" is refused.
            bool numbered = (name[0] == '$' || name[0] == '?') && !digits.empty() &&
                            digits.find_first_not_of("0123456789") == std::string_view::npos &&
                            digits.size() < 6;
            if (!numbered) return fail(fmt::format("unsupported parameter {}: use $1, $2, …", name));
            position = std::stoul(std::string(digits));
        }
        // Values are 1-based against the array: with 2 values, "$3" fails here and "$0" fails
        // because position is 0.
        if (position == 0 || position > values.size()) {
            return fail(fmt::format("parameter {} has no value ({} given)", raw ? raw : "?", values.size()));
        }
        if (bind_json(stmt, i, values[position - 1]) != SQLITE_OK)
            return fail(std::string(sqlite3_errmsg(db)));
    }
    return {};
}

struct SqlOutcome {
    json rows = json::array();
    std::int64_t changed = 0;
    std::int64_t last_id = 0;
};

// Runs every statement of `sql` in turn with the page's values.
Result<SqlOutcome> run_sql(sqlite3* db, const std::string& sql, const json& values) {
    SqlOutcome outcome;
    const char* next = sql.c_str();
    const char* end = next + sql.size();
    while (next < end) {
        StatementGuard guard;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &guard.stmt, &tail) != SQLITE_OK) {
            return fail(std::string(sqlite3_errmsg(db)));
        }
        next = tail;
        // Text holding only whitespace or a comment prepares successfully but yields no statement.
        // It is skipped, and `next` has already advanced past it.
        if (guard.stmt == nullptr) continue;  // blanks or a comment
        ORVIK_TRY(bind_page_values(db, guard.stmt, values));
        for (;;) {
            int rc = sqlite3_step(guard.stmt);
            if (rc == SQLITE_DONE) break;
            // Any result other than ROW or DONE aborts the whole call. Statements that already
            // finished are not undone here.
            if (rc != SQLITE_ROW) return fail(std::string(sqlite3_errmsg(db)));
            json row = json::object();
            for (int c = 0; c < sqlite3_column_count(guard.stmt); ++c) {
                // Column names become object keys, so when two result columns share a name the
                // later column's value replaces the earlier one.
                row[sqlite3_column_name(guard.stmt, c)] = column_json(guard.stmt, c);
            }
            outcome.rows.push_back(std::move(row));
        }
        outcome.changed += sqlite3_changes64(db);
        // Only the rowid from the last statement is kept, while `changed` keeps accumulating.
        outcome.last_id = sqlite3_last_insert_rowid(db);
    }
    return outcome;
}

}  // namespace

// Works in a single pass and replaces each of the five markup characters with its entity, so "a<b
// & c" becomes "a&lt;b &amp; c". All other bytes, including multibyte UTF-8, pass through
// unchanged.
std::string escape_notification_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

struct PageChannel::Impl {
    std::shared_ptr<commands::AppState> state;
    PageChannelOptions options;
    // Held by reference, so the AppContext passed in must outlive this object and every handler
    // copy that shares it.
    const AppContext& context;

    // Guards pool, stores and next_rid, which calls on the task pool and the calling thread can
    // reach at once.
    std::mutex mutex;
    db::PoolHandle pool;
    std::map<std::int64_t, std::shared_ptr<config::StoreFile>> stores;
    std::int64_t next_rid = 1;
    // Atomic because "listen" hands out ids without taking the mutex. Ids start at 1 and only
    // grow.
    std::atomic<std::int64_t> next_listener{1};
    HttpBridge bridge;
    Updater updater_service;

    Impl(std::shared_ptr<commands::AppState> s, PageChannelOptions o, const AppContext& c)
        : state(std::move(s)), options(std::move(o)), context(c), bridge(c), updater_service(c) {}

    // The permission check uses the window label from args when one is given, else this shell's
    // own window. It happens before any dispatch, so an unknown area is also refused when the
    // check fails.
    Result<json> run(const std::string& cmd, const json& args) {
        std::string label = arg_text(args, "label");
        if (label.empty()) label = context.window.label;
        ORVIK_TRY(check_permission(context, cmd, label));
        auto operation = std::string_view(cmd).substr(kShellOperationPrefix.size());
        // With no '|' in the operation, find gives npos and npos+1 wraps to 0, so name becomes the
        // whole operation, the same as area.
        auto bar = operation.find('|');
        auto area = operation.substr(0, bar);
        auto name = operation.substr(bar + 1);
        if (area == "window") return window(cmd, name, label, args);
        if (area == "event") return event(cmd, name, args);
        if (area == "sql") return sql(cmd, name, args);
        if (area == "store") return store(cmd, name, args);
        if (area == "resources") return resources(args);
        if (area == "http") return http(name, args);
        if (area == "notification") return notification(cmd, name, args);
        if (area == "deep-link") {
            // An empty list is sent as null rather than [], so the page sees "no launch link" as
            // null.
            if (options.launch_links.empty()) return json(nullptr);
            return json(options.launch_links);
        }
        if (area == "process") return process(name, args);
        if (area == "clipboard-manager") {
            if (!state->shell.clipboard) return fail(std::string("clipboard not available"));
            return json(ORVIK_TRY(state->shell.clipboard->read_text()));
        }
        if (area == "updater") return updater(cmd, name, args);
        // Any name under "app" other than these four falls through to the unsupported error below.
        if (area == "app") {
            if (name == "version" || name == "shell_version") return json(context.version);
            if (name == "name") return json(context.product_name);
            if (name == "identifier") return json(context.identifier);
            if (name == "supports_multiple_windows") return json(false);
        }
        return unsupported(cmd);
    }

    static Result<json> unsupported(std::string_view cmd) {
        return fail(fmt::format("{} is not available on this platform", cmd));
    }

    // Window work runs where the windows live.
    Result<json> on_main(const std::function<Result<json>()>& work) {
        auto& main_thread = state->shell.main_thread;
        // Without a main-thread runner the work runs right here. Otherwise `result` is captured by
        // reference and read once run returns, so this relies on run finishing the work before it
        // returns.
        if (!main_thread) return work();
        Result<json> result = json(nullptr);
        main_thread->run([&] { result = work(); });
        return result;
    }

    Result<json> window(const std::string& cmd, std::string_view name, const std::string& label,
                        const json& args) {
        // The window is looked up by label on the calling thread, and only the found pointer is
        // handed to the main thread.
        std::shared_ptr<platform::Window> w =
            state->shell.windows ? state->shell.windows->get(label) : nullptr;
        if (!w) return fail(fmt::format("window not found: {}", label));
        return on_main([&]() -> Result<json> {
            if (name == "show") return ORVIK_TRY(w->show()), json(nullptr);
            if (name == "hide") return ORVIK_TRY(w->hide()), json(nullptr);
            if (name == "center") return ORVIK_TRY(w->center()), json(nullptr);
            if (name == "set_focus") return ORVIK_TRY(w->set_focus()), json(nullptr);
            if (name == "start_dragging") return ORVIK_TRY(w->start_dragging()), json(nullptr);
            if (name == "set_size") {
                // Width and height arrive in logical units and are scaled by the window's current
                // factor, so each is checked before anything is changed.
                double width = ORVIK_TRY(number(args, "width", name));
                double height = ORVIK_TRY(number(args, "height", name));
                double scale = ORVIK_TRY(w->scale_factor());
                ORVIK_TRY(w->set_size({to_physical(width, scale), to_physical(height, scale)}));
                return json(nullptr);
            }
            if (name == "set_min_size") {
                const json* size = args.is_object() && args.contains("size") ? &args["size"] : nullptr;
                // A missing or null size clears the minimum. Otherwise both width and height must
                // be finite numbers.
                if (size == nullptr || size->is_null())
                    return ORVIK_TRY(w->set_min_size(std::nullopt)), json(nullptr);
                double width = ORVIK_TRY(number(*size, "width", name));
                double height = ORVIK_TRY(number(*size, "height", name));
                double scale = ORVIK_TRY(w->scale_factor());
                ORVIK_TRY(w->set_min_size(
                    platform::PhysicalSize{to_physical(width, scale), to_physical(height, scale)}));
                return json(nullptr);
            }
            if (name == "set_position") {
                double x = ORVIK_TRY(number(args, "x", name));
                double y = ORVIK_TRY(number(args, "y", name));
                double scale = ORVIK_TRY(w->scale_factor());
                // Positions are rounded with lround and not clamped, so negative coordinates, as
                // on a monitor left of the primary, are kept.
                ORVIK_TRY(w->set_position(
                    {static_cast<int>(std::lround(x * scale)), static_cast<int>(std::lround(y * scale))}));
                return json(nullptr);
            }
            if (name == "set_shadow") {
                auto enable = ORVIK_TRY(require(args, "enable", name));
                if (!enable->is_boolean())
                    return fail(
                        fmt::format("invalid args `enable` for command `{}`: expected a boolean", name));
                return ORVIK_TRY(w->set_shadow(enable->get<bool>())), json(nullptr);
            }
            if (name == "set_theme") {
                const json* theme = args.is_object() && args.contains("theme") ? &args["theme"] : nullptr;
                if (theme == nullptr || theme->is_null())
                    return ORVIK_TRY(w->set_theme(std::nullopt)), json(nullptr);
                // Only the exact lowercase strings are accepted, so "Dark" is rejected, and null
                // resets to the system theme.
                if (!theme->is_string() || (*theme != "dark" && *theme != "light")) {
                    return fail(fmt::format(
                        "invalid args `theme` for command `{}`: expected \"dark\", \"light\" or null", name));
                }
                return ORVIK_TRY(w->set_theme(theme->get<std::string>())), json(nullptr);
            }
            if (name == "scale_factor") return json(ORVIK_TRY(w->scale_factor()));
            // Both names report the outer position, so inner_position returns the frame's corner.
            if (name == "outer_position" || name == "inner_position")
                return position_json(ORVIK_TRY(w->outer_position()));
            if (name == "inner_size") return size_json(ORVIK_TRY(w->inner_size()));
            if (name == "outer_size") return size_json(ORVIK_TRY(w->outer_size()));
            if (name == "is_visible") return json(ORVIK_TRY(w->is_visible()));
            if (name == "is_focused") return json(ORVIK_TRY(w->is_focused()));
            if (name == "current_monitor" || name == "primary_monitor") {
                auto monitor = ORVIK_TRY(w->current_monitor());
                return monitor ? monitor_json(*monitor) : json(nullptr);
            }
            if (name == "available_monitors") {
                json list = json::array();
                for (const auto& m : ORVIK_TRY(w->available_monitors())) list.push_back(monitor_json(m));
                return list;
            }
            // This channel only ever knows its own window, which fits supports_multiple_windows
            // answering false.
            if (name == "get_all_windows") return json::array({w->label()});
            if (name == "title") return json(context.window.title);
            if (name == "is_decorated") return json(context.window.decorations);
            if (name == "is_fullscreen" || name == "is_minimized" || name == "is_maximized")
                return json(false);
            if (name == "is_resizable" || name == "is_maximizable" || name == "is_minimizable" ||
                name == "is_closable" || name == "is_enabled") {
                return json(true);
            }
            return unsupported(cmd);
        });
    }

    Result<json> event(const std::string& cmd, std::string_view name, const json& args) {
        std::string event_name = arg_text(args, "event");
        // The event name is validated for every event operation, including "unlisten", before
        // anything else runs.
        if (!platform::is_valid_event_name(event_name)) {
            return fail(fmt::format("invalid args `event` for command `{}`: invalid event name: {}", name,
                                    event_name));
        }
        // Only hands out a fresh id. No listener is recorded here, and "unlisten" accordingly does
        // nothing.
        if (name == "listen") return json(next_listener.fetch_add(1));
        if (name == "unlisten") return json(nullptr);
        if (!state->shell.events) return unsupported(cmd);
        json payload = args.is_object() && args.contains("payload") ? args["payload"] : json(nullptr);
        ORVIK_TRY(state->shell.events->emit(event_name, payload));
        return json(nullptr);
    }

    Status check_database(const json& args, std::string_view name) {
        auto db = arg_text(args, "db");
        // Only the one fixed name is accepted, and an absent name is shown as "(none)". Passing
        // this check also means args is an object, because arg_text returns "" for anything else.
        if (db != kPageDatabase) {
            return fail(fmt::format("invalid args `db` for command `{}`: only {} may be opened, not {}", name,
                                    kPageDatabase, db.empty() ? std::string("(none)") : db));
        }
        return {};
    }

    // Opens the database once, under the mutex, so concurrent first calls neither migrate nor open
    // twice. Migrations run before the pool opens, and if either fails, pool stays empty and the
    // next call tries again.
    Result<db::PoolHandle> database() {
        std::lock_guard lock(mutex);
        if (pool) return pool;
        auto path = options.database_path.empty() ? db::database_path() : options.database_path;
        ORVIK_TRY(db::run_migrations(path));
        pool = ORVIK_TRY(db::open_pool(path));
        return pool;
    }

    Result<json> sql(const std::string& cmd, std::string_view name, const json& args) {
        if (name == "close") {
            std::lock_guard lock(mutex);
            // Answers whether a pool was open, so a second "close" returns false. The next SQL
            // call reopens the pool through database().
            bool was_open = pool != nullptr;
            pool.reset();
            return json(was_open);
        }
        ORVIK_TRY(check_database(args, name));
        auto handle = ORVIK_TRY(database());
        // "load" only needs the database opened, and echoes the accepted name back as its handle.
        if (name == "load") return json(kPageDatabase);
        auto query = ORVIK_TRY(require(args, "query", name));
        if (!query->is_string())
            return fail(fmt::format("invalid args `query` for command `{}`: expected a string", name));
        // An absent or null "values" means no parameters, so a statement containing "$1" then
        // fails when binding.
        json values = args.contains("values") && !args["values"].is_null() ? args["values"] : json::array();
        if (!values.is_array())
            return fail(fmt::format("invalid args `values` for command `{}`: expected an array", name));
        auto connection = ORVIK_TRY(handle->acquire());
        auto outcome = ORVIK_TRY(run_sql(connection->handle(), query->get<std::string>(), values));
        if (name == "select") return std::move(outcome.rows);
        // "execute" answers [rows changed, last inserted rowid], with the count summed over every
        // statement in the query.
        if (name == "execute") return json::array({outcome.changed, outcome.last_id});
        return unsupported(cmd);
    }

    Result<std::shared_ptr<config::StoreFile>> store_by_rid(const json& args, std::string_view name) {
        auto rid = ORVIK_TRY(require(args, "rid", name));
        std::lock_guard lock(mutex);
        // A rid that is not an integer is treated like an unknown one, so "3" as a string fails.
        auto it = rid->is_number_integer() ? stores.find(rid->get<std::int64_t>()) : stores.end();
        if (it == stores.end()) return fail(std::string("resource id is invalid"));
        return it->second;
    }

    Result<json> store(const std::string& cmd, std::string_view name, const json& args) {
        // "get_store" only finds an already open file and answers null when there is none, while
        // "load" opens or creates it. In both cases the same file object reuses its existing rid
        // instead of taking a new one.
        if (name == "load" || name == "get_store") {
            auto path = arg_text(args, "path");
            std::shared_ptr<config::StoreFile> file;
            if (name == "get_store") {
                file = config::StoreFile::find(path);
                if (!file) return json(nullptr);
            } else {
                file = ORVIK_TRY(config::StoreFile::open(path));
            }
            std::lock_guard lock(mutex);
            for (auto& [rid, open] : stores) {
                if (open == file) return json(rid);
            }
            // Rids start at 1 and are never reused, even after "close" erases an entry.
            stores[next_rid] = file;
            return json(next_rid++);
        }
        auto file = ORVIK_TRY(store_by_rid(args, name));
        auto key = [&]() -> Result<std::string> {
            auto value = ORVIK_TRY(require(args, "key", name));
            if (!value->is_string())
                return fail(fmt::format("invalid args `key` for command `{}`: expected a string", name));
            return value->get<std::string>();
        };
        if (name == "set") {
            auto k = ORVIK_TRY(key());
            // A missing "value" stores null rather than failing.
            file->set(k, args.contains("value") ? args["value"] : json(nullptr));
            return json(nullptr);
        }
        if (name == "get") {
            auto value = file->get(ORVIK_TRY(key()));
            // Answers [value, found], so a stored null ([null, true]) can be told apart from an
            // absent key ([null, false]).
            return json::array({value ? *value : json(nullptr), value.has_value()});
        }
        if (name == "has") return json(file->has(ORVIK_TRY(key())));
        if (name == "delete") return json(file->remove(ORVIK_TRY(key())));
        if (name == "clear" || name == "reset") return file->clear(), json(nullptr);
        if (name == "keys") return json(file->keys());
        if (name == "values") return json(file->values());
        if (name == "length") return json(file->length());
        if (name == "entries") {
            json list = json::array();
            for (auto& [k, v] : file->entries()) list.push_back(json::array({k, v}));
            return list;
        }
        if (name == "reload") return ORVIK_TRY(file->reload()), json(nullptr);
        if (name == "save") return ORVIK_TRY(file->save()), json(nullptr);
        return unsupported(cmd);
    }

    Result<json> resources(const json& args) {
        // The literal "close" only names the command in the missing-key error. An unknown or
        // non-integer rid is silently ignored.
        auto rid = ORVIK_TRY(require(args, "rid", "close"));
        std::lock_guard lock(mutex);
        if (rid->is_number_integer()) stores.erase(rid->get<std::int64_t>());
        return json(nullptr);
    }

    Result<json> http(std::string_view name, const json& args) { return bridge.run(name, args); }

    Result<json> notification(const std::string& cmd, std::string_view name, const json& args) {
        // Permission is always reported as granted, since no permission state is kept here.
        if (name == "is_permission_granted") return json(true);
        if (name == "request_permission" || name == "permission_state") return json("granted");
        if (name != "notify" && name != "show") return unsupported(cmd);
        // Accepts the fields either nested under "options" or directly in args.
        const json& options = args.is_object() && args.contains("options") ? args["options"] : args;
        auto title = arg_text(options, "title");
        if (title.empty())
            return fail(
                fmt::format("invalid args `title` for command `{}`: a notification needs a title", name));
        if (!state->shell.notifier) return unsupported(cmd);
        // Title and body are escaped here, so the page may send plain text containing '<' or '&'.
        // A missing body becomes "".
        ORVIK_TRY(state->shell.notifier->notify(escape_notification_text(title),
                                                escape_notification_text(arg_text(options, "body"))));
        return json(nullptr);
    }

    Result<json> process(std::string_view name, const json& args) {
        if (name == "restart") {
            if (!options.restart) return fail(std::string("restart is not available"));
            ORVIK_TRY(options.restart());
            return json(nullptr);
        }
        // Any name other than "restart" exits. The code defaults to 0 when absent or not an
        // integer.
        int code = 0;
        if (args.is_object() && args.contains("code") && args["code"].is_number_integer())
            code = args["code"].get<int>();
        if (!state->shell.exit) return fail(std::string("exit is not available"));
        state->shell.exit(code);
        return json(nullptr);
    }

    Result<json> updater(const std::string& cmd, std::string_view name, const json& args) {
        if (name == "check") return updater_service.check();
        if (name == "download_and_install")
            return updater_service.download_and_install(args, state->shell.events.get());
        return unsupported(cmd);
    }
};

// Created with make_shared so that handler() closures and spawned tasks can share ownership of
// Impl.
PageChannel::PageChannel(std::shared_ptr<commands::AppState> state, PageChannelOptions options,
                         const AppContext& context)
    : impl_(std::make_shared<Impl>(std::move(state), std::move(options), context)) {}

PageChannel::~PageChannel() = default;

Result<json> PageChannel::shell_operation(const std::string& cmd, const json& args) {
    return impl_->run(cmd, args);
}

namespace {

// Operations that wait on the network answer from the task pool, so the
// channel goes on serving meanwhile.
bool waits_on_network(std::string_view cmd) {
    // Only these three exact names leave the calling thread; every other shell operation answers
    // inline.
    return cmd == "plugin:http|fetch_send" || cmd == "plugin:updater|check" ||
           cmd == "plugin:updater|download_and_install";
}

bool route(const std::shared_ptr<PageChannel::Impl>& impl, const std::string& cmd, json args, Reply reply) {
    // For non-shell names the dispatcher's answer is returned, and that is where the false for an
    // unknown command comes from.
    if (!cmd.starts_with(kShellOperationPrefix)) {
        return commands::dispatch_command(cmd, std::move(args), impl->state, std::move(reply));
    }
    if (waits_on_network(cmd)) {
        // The task holds its own copy of impl, so Impl stays alive until reply has run, even if
        // the PageChannel is destroyed meanwhile. cmd is copied and args and reply are moved into
        // the task.
        core::spawn(
            [impl, cmd, args = std::move(args), reply = std::move(reply)] { reply(impl->run(cmd, args)); });
        return true;
    }
    // Errors travel inside the Result given to reply, so a shell operation always returns true.
    reply(impl->run(cmd, args));
    return true;
}

}  // namespace

bool PageChannel::handle(const std::string& cmd, json args, Reply reply) {
    return route(impl_, cmd, std::move(args), std::move(reply));
}

RequestHandler PageChannel::handler() {
    // Copying the shared pointer lets the returned handler outlive this PageChannel and keep using
    // the same Impl.
    auto impl = impl_;
    return [impl](const std::string& cmd, json args, Reply reply) {
        return route(impl, cmd, std::move(args), std::move(reply));
    };
}

}  // namespace orvik::shell
