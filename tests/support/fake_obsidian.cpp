/*
 * Imitates the Obsidian Local REST API plug-in over TLS. The status root answers without a key and
 * reports whether the bearer key matched. The vault listing and the simple search need the key and
 * read the notes under data_mutex_. Search finds the query as a substring, ignoring ASCII case,
 * and returns at most one match per note, with the context widened to UTF-8 character boundaries.
 */
#include "support/fake_obsidian.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace orvik::testing {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes outside A-Z compare exactly, so non-ASCII letters are case-sensitive. An empty word
// matches at offset 0.
std::size_t find_folded(std::string_view text, std::string_view word) {
    auto found = std::search(text.begin(), text.end(), word.begin(), word.end(),
                             [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
    return found == text.end() ? std::string::npos : static_cast<std::size_t>(found - text.begin());
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

Reply unauthorized() {
    return Reply::json(401,
                       R"({"message":"Authorization required.  Find your API Key in the 'Local REST API' )"
                       R"(section of your Obsidian settings.","errorCode":40101})");
}

}  // namespace

FakeObsidian::FakeObsidian(std::string api_key) : HttpPeer({.tls = true}), api_key_(std::move(api_key)) {
    set_handler([this](const RecordedRequest& request) { return answer(request); });
}

void FakeObsidian::add_note(Note note) {
    std::lock_guard lock(data_mutex_);
    notes_.push_back(std::move(note));
}

Reply FakeObsidian::answer(const RecordedRequest& request) {
    // A missing header gives nullopt, which never equals the string, so the request counts as not
    // authenticated.
    bool authenticated = request.header("authorization") == "Bearer " + api_key_;
    if (request.method == "GET" && request.path == "/") {
        nlohmann::json status = {
            {"status", "OK"},
            {"manifest",
             {{"id", "obsidian-local-rest-api"}, {"name", "Local REST API"}, {"version", "3.0.1"}}},
            {"versions", {{"obsidian", "1.5.12"}, {"self", "3.0.1"}}},
            {"service", "Obsidian Local REST API"},
            {"authenticated", authenticated}};
        return Reply::json(200, status.dump());
    }
    if (!authenticated) return unauthorized();

    std::lock_guard lock(data_mutex_);
    if (request.method == "GET" && request.path == "/vault/") {
        std::set<std::string> entries;
        for (const auto& note : notes_) {
            auto slash = note.path.find('/');
            // Only the top level is listed: "a/b.md" and "a/c.md" both become "a/". The set sorts
            // the entries and drops duplicates.
            entries.insert(slash == std::string::npos ? note.path : note.path.substr(0, slash + 1));
        }
        return Reply::json(200, nlohmann::json({{"files", entries}}).dump());
    }
    if (request.method == "POST" && request.path == "/search/simple/") {
        auto query = query_value(request.query, "query");
        if (!query) return Reply::json(400, R"({"message":"A search query is required.","errorCode":40090})");
        std::size_t context_length = 100;
        if (auto length = query_value(request.query, "contextLength")) context_length = std::stoul(*length);
        nlohmann::json hits = nlohmann::json::array();
        for (const auto& note : notes_) {
            auto at = find_folded(note.content, *query);
            if (at == std::string::npos) continue;
            // Only the first hit in each note is reported. With at 150, a 5-byte query and context
            // 100, the window is [50, 255) and the match is 100..105. Moving start back over
            // continuation bytes raises both offsets by the same amount. end moves forward until
            // it rests on a lead byte or the end of the content.
            auto start = at > context_length ? at - context_length : 0;
            auto end = std::min(note.content.size(), at + query->size() + context_length);
            while (start > 0 && continuation(note.content[start])) --start;
            while (end < note.content.size() && continuation(note.content[end])) ++end;
            nlohmann::json match = {{"match", {{"start", at - start}, {"end", at - start + query->size()}}},
                                    {"context", note.content.substr(start, end - start)}};
            hits.push_back({{"filename", note.path},
                            {"score", note.score},
                            {"matches", nlohmann::json::array({match})}});
        }
        return Reply::json(200, hits.dump());
    }
    return Reply::json(404, R"({"message":"Not Found","errorCode":40400})");
}

}  // namespace orvik::testing
