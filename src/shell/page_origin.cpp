/*
 * Builds and checks the page's own origin, and turns a suggested download name into a file name
 * fit for the download folder. is_page_origin compares the origin ASCII case-insensitively and
 * then requires a clean boundary after it. sanitize_download_name and unique_download_path are
 * meant to run in that order: first clean the name, then find a free name in the folder.
 */
#include "shell/page_origin.hpp"

#include <fmt/format.h>

#include <cctype>

namespace orvik::shell {
namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7F. Those bytes are
// compared as they are, so only ASCII letters fold.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

constexpr std::size_t kMaxNameBytes = 200;

}  // namespace

std::string page_url() { return fmt::format("{}/index.html", kPageOrigin); }

bool is_page_origin(std::string_view uri) {
    if (uri.size() < kPageOrigin.size() || !iequals(uri.substr(0, kPageOrigin.size()), kPageOrigin))
        return false;
    auto rest = uri.substr(kPageOrigin.size());
    // "orvik-app://localhost.evil" or "…localhost:80" is another origin.
    return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

std::string sanitize_download_name(std::string_view suggested) {
    // Only the last path component is kept, whichever separator was used.
    auto slash = suggested.find_last_of("/\\");
    if (slash != std::string_view::npos) suggested = suggested.substr(slash + 1);
    std::string name;
    for (unsigned char c : suggested) {
        // Control bytes and DEL are dropped outright. Characters that are not allowed in file
        // names become '_', so "a:b?.txt" becomes "a_b_.txt".
        if (c < 0x20 || c == 0x7f) continue;
        if (c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') {
            name += '_';
            continue;
        }
        name += static_cast<char>(c);
    }
    // Leading dots and spaces are stripped, which keeps a name like "..hidden" from turning into a
    // hidden or relative name. Trailing dots and spaces are stripped too.
    auto first = name.find_first_not_of(". ");
    name = first == std::string::npos ? std::string() : name.substr(first);
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    if (name.size() > kMaxNameBytes) {
        // Cut on a character boundary, keeping the extension when it is short.
        auto dot = name.rfind('.');
        // An extension up to 16 bytes, counting the dot, survives the cut. The stem is then backed
        // off past UTF-8 continuation bytes so no character is split, and the result fits in 200
        // bytes.
        std::string ext = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
        std::size_t keep = kMaxNameBytes - ext.size();
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        name = name.substr(0, keep) + ext;
    }
    // A name that cleans down to nothing, such as "..." or "/", becomes "download".
    return name.empty() ? std::string("download") : name;
}

std::filesystem::path unique_download_path(const std::filesystem::path& folder, const std::string& name) {
    std::filesystem::path candidate = folder / name;
    std::error_code ec;
    // Errors from exists are ignored through ec, and an error reads as "absent", so such a path is
    // returned as free.
    if (!std::filesystem::exists(candidate, ec)) return candidate;
    std::filesystem::path plain(name);
    std::string stem = plain.stem().string();
    std::string ext = plain.extension().string();
    for (int n = 1; n < 10000; ++n) {
        // Numbers are added before the extension, so "report.pdf" tries "report (1).pdf", then
        // "report (2).pdf", and so on.
        candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
        if (!std::filesystem::exists(candidate, ec)) return candidate;
    }
    // After 9999 taken names, the "(10000)" name is returned without checking whether it exists.
    return folder / fmt::format("{} ({}){}", stem, 10000, ext);
}

}  // namespace orvik::shell
