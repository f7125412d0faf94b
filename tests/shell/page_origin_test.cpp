/*
 * Checks three shell helpers. is_page_origin accepts only the app's own scheme with the bare host
 * localhost. sanitize_download_name reduces a suggested name to a plain file name.
 * unique_download_path picks a path in a folder that no file occupies yet. The download tests run
 * in a temporary environment, so the Downloads folder starts empty.
 */
#include "shell/page_origin.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_env.hpp"

namespace orvik::shell {
namespace {

TEST(PageOrigin, OnlyTheAppsOwnSchemeAndHost) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"orvik-app://localhost/index.html", true},
        {"orvik-app://localhost", true},
        {"ORVIK-APP://LOCALHOST/assets/x.js", true},
        {"orvik-app://localhost?x=1", true},
        {"orvik-app://localhost.evil.example/", false},
        {"orvik-app://localhost:8080/", false},
        {"orvik-app://user@localhost/", false},
        {"orvik-app://other/", false},
        {"orvik://search?q=x", false},
        {"http://localhost/index.html", false},
        {"https://127.0.0.1/", false},
        {"about:blank", false},
        {"", false},
    };
    // Scheme and host compare without regard to case, and a query may follow the host directly. A
    // port, user info, a longer host or another scheme is refused. The URL from page_url() must
    // pass the same check.
    for (const auto& [uri, expected] : cases) EXPECT_EQ(is_page_origin(uri), expected) << uri;
    EXPECT_TRUE(is_page_origin(page_url()));
}

TEST(DownloadName, KeepsOnlyAPlainFileName) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"orvik-notes 2024.md", "orvik-notes 2024.md"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"C:\\Users\\x\\report.pdf", "report.pdf"},
        {"a\nb\tc\x7f.txt", "abc.txt"},
        {"what?.md", "what_.md"},
        {"...", "download"},
        {"", "download"},
        {"name. . ", "name"},
        {"résumé.docx", "résumé.docx"},
    };
    // Directory parts and control characters are dropped, a question mark becomes an underscore,
    // and trailing dots and spaces are trimmed. A name with nothing left becomes download.
    for (const auto& [suggested, expected] : cases)
        EXPECT_EQ(sanitize_download_name(suggested), expected) << suggested;

    // Long names are cut on a character boundary and keep their extension.
    std::string long_name;
    // Each é is two bytes in UTF-8, so 150 of them plus ".pdf" make 304 bytes. That is above the
    // 200 the check allows, so the name must be cut inside the run without splitting a character.
    for (int i = 0; i < 150; ++i) long_name += "é";
    auto cut = sanitize_download_name(long_name + ".pdf");
    EXPECT_LE(cut.size(), 200u);
    EXPECT_TRUE(cut.ends_with("é.pdf")) << cut;
}

TEST(DownloadName, NeverOverwritesAnEarlierDownload) {
    test::TempEnv env;
    auto folder = env.root() / "Downloads";
    std::filesystem::create_directories(folder);
    // Nothing exists yet, so the bare name is returned. Each file written afterwards pushes the
    // next call to the next free numbered suffix.
    EXPECT_EQ(unique_download_path(folder, "a.md"), folder / "a.md");
    std::ofstream(folder / "a.md") << "1";
    EXPECT_EQ(unique_download_path(folder, "a.md"), folder / "a (1).md");
    std::ofstream(folder / "a (1).md") << "2";
    EXPECT_EQ(unique_download_path(folder, "a.md"), folder / "a (2).md");
}

}  // namespace
}  // namespace orvik::shell
