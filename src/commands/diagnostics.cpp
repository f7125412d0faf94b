/*
 * Builds a diagnostics zip from a text system report and the log folder's log files, and reveals
 * it to the user. The report and log copies are first written into a private staging folder.
 * StagingFolder deletes that folder when the export ends. write_archive then packs the staged
 * files, report first, into the desktop folder, else home, else the working directory. Every
 * staged file is created with owner-only permissions, and a log that fails to copy is left out
 * without failing the export.
 */
#include "commands/diagnostics.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "commands/areas.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "logging/line_format.hpp"
#include "logging/log.hpp"

namespace orvik::commands {
namespace {

namespace fs = std::filesystem;

// The report's file name; it sorts first in the archive.
constexpr std::string_view kReportName = "system-info.txt";

#if defined(__x86_64__)
// The architecture named in the report's "Target" line, fixed when the code is compiled.
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif

std::string errno_text(int error) { return std::strerror(error); }

// Removes the staging folder whatever way the export ends.
struct StagingFolder {
    // An empty path means nothing was created, so the destructor removes nothing.
    fs::path path;
    StagingFolder() = default;
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    ~StagingFolder() {
        if (path.empty()) return;
        std::error_code ec;
        // Errors are ignored through the error_code overload, so cleanup never throws from a
        // destructor.
        fs::remove_all(path, ec);
    }
};

Result<fs::path> make_staging(std::string_view stamp) {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    // Without a usable temp directory, the staging folder goes under /tmp.
    if (ec) temp = "/tmp";
    // mkdtemp: a fresh folder of mode 0700 that no one else can have prepared.
    std::string pattern = (temp / fmt::format("orvik-diag-{}-XXXXXX", stamp)).string();
    // mkdtemp writes the random suffix over the trailing XXXXXX in place, so `pattern` then holds
    // the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail(fmt::format("Failed to create staging dir: {}", errno_text(errno)));
    return fs::path(pattern);
}

// The file is created at mode 0600, like every file that might hold a secret.
int create_private(const fs::path& path) {
    // O_NOFOLLOW refuses a symbolic link in the final path component, and O_TRUNC empties an
    // existing file.
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // write may store fewer bytes than asked; the loop writes again until the view is empty.
        auto written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            // A write cut short by a signal is retried, not reported.
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Status write_private_file(const fs::path& path, std::string_view data) {
    int fd = create_private(path);
    if (fd < 0) return fail(errno_text(errno));
    auto written = write_all(fd, data);
    // A write error takes precedence; a close error is only reported when the writes succeeded.
    if (::close(fd) != 0 && written) return fail(errno_text(errno));
    return written;
}

// Copies the bytes as they are, a buffer at a time: log files can be large.
Status copy_file_private(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(errno_text(errno));
    int out = create_private(to);
    if (out < 0) {
        int error = errno;
        ::close(in);
        return fail(errno_text(error));
    }
    Status status;
    // A 64 KiB buffer is read and written in turns, so memory stays bounded whatever the log's
    // size.
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        auto got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            status = fail(errno_text(errno));
            break;
        }
        // A read of zero bytes is end of file and ends the copy.
        if (got == 0) break;
        status = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        if (!status) break;
    }
    ::close(in);
    // As in write_private_file, a close failure only replaces a successful status.
    if (::close(out) != 0 && status) status = fail(errno_text(errno));
    return status;
}

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives an empty string, which the report treats the same as an
    // empty file.
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path output_folder() {
    std::error_code ec;
    // Each candidate is used only if it exists as a directory; the last resort is the working
    // directory.
    if (auto desktop = core::xdg_user_dir("XDG_DESKTOP_DIR", "Desktop");
        desktop && fs::is_directory(*desktop, ec))
        return *desktop;
    if (auto home = core::home_dir(); home && fs::is_directory(*home, ec)) return *home;
    return ".";
}

std::string zip_error_text(zip_t* archive) { return zip_strerror(archive); }

Status write_archive(const fs::path& archive_path, const fs::path& staging) {
    // Created here first so an unusable path fails as the archive file, before
    // the writer (which only touches the disk when it finishes) is involved.
    int probe = ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (probe < 0) return fail(fmt::format("Failed to create zip file: {}", errno_text(errno)));
    ::close(probe);
    int code = 0;
    // ZIP_TRUNCATE starts an empty archive even over the file just created.
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return fail(fmt::format("Failed to create zip file: {}", text));
    }
    // Every failure after zip_open goes through here, so the archive is discarded and never
    // written half-built.
    auto abandon = [&](std::string text) -> Status {
        zip_discard(archive);
        return fail(std::move(text));
    };

    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator listing(staging, ec);
    if (ec) return abandon(fmt::format("Failed to read staging dir: {}", ec.message()));
    for (const auto& entry : listing) {
        std::error_code entry_ec;
        // Only regular files are packed; an entry whose type cannot be read is skipped.
        if (entry.is_regular_file(entry_ec) && !entry_ec) files.push_back(entry.path());
    }
    // The report sorts before every other file, then names sort in order: "b.log",
    // "system-info.txt", "a.log" become system-info.txt, a.log, b.log.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        if ((a.filename() == kReportName) != (b.filename() == kReportName))
            return a.filename() == kReportName;
        return a.filename() < b.filename();
    });

    for (const auto& file : files) {
        // Archive entry names are made valid UTF-8 to match the ZIP_FL_ENC_UTF_8 flag below.
        std::string name = core::lossy_utf8(file.filename().string());
        FILE* in = std::fopen(file.c_str(), "rb");
        if (in == nullptr)
            return abandon(fmt::format("Failed to read {}: {}", file.string(), errno_text(errno)));
        // The writer reads the file itself while it writes the archive, so a
        // log is never held in memory whole.
        zip_source_t* source = zip_source_filep(archive, in, 0, -1);
        if (source == nullptr) {
            std::fclose(in);
            return abandon(fmt::format("zip start_file({}): {}", name, zip_error_text(archive)));
        }
        // ZIP_FL_OVERWRITE replaces an entry that already has the same name instead of failing.
        zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // A failed add leaves the source with the caller, so it is freed here.
            zip_source_free(source);
            return abandon(fmt::format("zip start_file({}): {}", name, zip_error_text(archive)));
        }
        // Deflate at level 6 for each file.
        if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 6) != 0)
            return abandon(fmt::format("zip start_file({}): {}", name, zip_error_text(archive)));
    }
    // Only zip_close reads the sources and writes the archive, so read errors from the log files
    // show up here.
    if (zip_close(archive) != 0) return abandon(fmt::format("zip finish: {}", zip_error_text(archive)));
    return {};
}

Result<nlohmann::json> export_diagnostics(Call& call) {
    auto path = ORVIK_TRY(write_diagnostics_archive());
    // Revealing is skipped when the shell has no opener; the path is still the reply.
    if (auto& opener = call.state().shell.opener) opener->reveal(path);
    return core::lossy_utf8(path.string());
}

}  // namespace

// Each section is followed by a blank line; the kernel section is omitted when uname fails.
std::string diagnostics_report(std::chrono::system_clock::time_point generated) {
    std::string report = "Orvik Diagnostics Report\n";
    report += fmt::format("Generated: {}\n", logging::format_panic_time(generated));
    report += fmt::format("App version: {}\n", kAppVersion);
    report += fmt::format("Target: linux ({})\n", kArch);
    report += "\n";
    if (struct utsname name{}; ::uname(&name) == 0) {
        report += "── Kernel ──\n";
        report += fmt::format("{} {} {} {}\n", name.sysname, name.release, name.version, name.machine);
        report += "\n";
    }
    // Only the first of the two files with non-empty text is used, so at most one OS section
    // appears.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::string text = read_text_file(file);
        if (text.empty()) continue;
        report += "── OS Info ──\n";
        report += core::lossy_utf8(text);
        report += "\n";
        break;
    }
    return report;
}

bool is_diagnostics_log(std::string_view name) {
    // The size check rejects a name that is just ".log".
    if (name.ends_with(".log") && name.size() > 4) return true;
    // orvik.log.YYYY-MM-DD
    constexpr std::string_view prefix = "orvik.log.";
    // Besides "*.log", only the prefix plus exactly ten characters passes: digits everywhere
    // except dashes at offsets 4 and 7.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 10) return false;
    auto date = name.substr(prefix.size());
    for (std::size_t i = 0; i < date.size(); ++i) {
        bool dash = i == 4 || i == 7;
        if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
    }
    return true;
}

Result<fs::path> write_diagnostics_archive() {
    fs::path logs = core::log_dir();
    auto started = core::now();
    // The stamp is the start time floored to whole seconds; it names both the staging folder and
    // the archive.
    std::string stamp = fmt::format("{:%Y%m%d-%H%M%S}", std::chrono::floor<std::chrono::seconds>(started));
    fs::path archive_path = output_folder() / fmt::format("orvik-diagnostics-{}.zip", stamp);

    StagingFolder staging;
    staging.path = ORVIK_TRY(make_staging(stamp));

    // The report gets its own clock reading, not `started`.
    if (auto written = write_private_file(staging.path / kReportName, diagnostics_report(core::now()));
        !written)
        return fail(fmt::format("Failed to write system info: {}", written.error()));

    std::error_code ec;
    // When the log folder cannot be listed, the archive holds only the report.
    fs::directory_iterator listing(logs, ec);
    if (!ec) {
        for (const auto& entry : listing) {
            std::error_code entry_ec;
            auto name = entry.path().filename().string();
            if (!entry.is_regular_file(entry_ec) || entry_ec || !is_diagnostics_log(name)) continue;
            if (name == kReportName) continue;
            // A file that cannot be copied is left out; the export goes on.
            (void)copy_file_private(entry.path(), staging.path / name);
        }
    }

    // The staging folder is removed by StagingFolder's destructor after this returns, whether
    // packing succeeded or failed.
    ORVIK_TRY(write_archive(archive_path, staging.path));
    logging::info("orvik::logging", "Diagnostics exported to {}", archive_path.string());
    return archive_path;
}

void add_diagnostics_commands(std::vector<Command>& table) {
    // Copies and compresses whole log folders: kept off the main thread.
    table.push_back({"export_diagnostics", Mode::Task, export_diagnostics});
}

}  // namespace orvik::commands
