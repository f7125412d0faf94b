/*
 * Tests text recognition on image fixtures from the test data folder, and how its languages are
 * chosen. ocr_languages turns locale names into language codes from the installed set.
 * locale_languages reads those names from the environment. The Recognition fixture clears the
 * locale variables first, so results do not depend on the machine running the tests.
 */
#include "platform/linux/text_recognition.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_env.hpp"

namespace orvik::platform {
namespace {

std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(ORVIK_TEST_DATA_DIR) / "ocr" / name;
}

class Recognition : public ::testing::Test {
protected:
    void SetUp() override {
        // Clearing all four means each test sets exactly the locale it needs.
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env.set(name, std::nullopt);
    }
    test::TempEnv env;
};

TEST_F(Recognition, ReadsTheSentenceOfAScreenCapture) {
    auto text = recognise_text(fixture("sentence.png"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("The quick brown fox jumps over the lazy dog"), std::string::npos) << *text;
}

TEST_F(Recognition, AUserLanguageWithoutDataFallsBackToEnglish) {
    // No data exists for xx, de or fr here, so recognition still reads the English sentence.
    env.set("LANG", "xx_YY.UTF-8");
    env.set("LANGUAGE", "de_DE:fr");
    auto text = recognise_text(fixture("sentence.png"));
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("quick brown fox"), std::string::npos) << *text;
}

TEST_F(Recognition, ABlankScreenHasNoText) {
    auto text = recognise_text(fixture("blank.png"));
    ASSERT_TRUE(text) << text.error();
    // A blank image may give spaces and newlines but nothing else.
    EXPECT_EQ(text->find_first_not_of(" \n"), std::string::npos) << *text;
}

TEST_F(Recognition, FailuresNameTheStep) {
    auto missing = recognise_text(env.root() / "nothing.png");
    ASSERT_FALSE(missing);
    // Each failure's message names its step: a missing file fails at canonicalizing the path, and
    // a text file named .png fails at the decoder.
    EXPECT_TRUE(missing.error().starts_with("Failed to canonicalize path: ")) << missing.error();

    auto not_image = env.root() / "notes.png";
    std::ofstream(not_image) << "plain text";
    auto unreadable = recognise_text(not_image);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Failed to get bitmap decoder: ")) << unreadable.error();

    // Recognition that cannot finish in time gives up instead of holding on.
    auto late = recognise_text(fixture("sentence.png"), std::chrono::milliseconds(1));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Failed to complete OCR: no result within 1 ms");
}

TEST(RecognitionLanguages, FollowTheLocaleWhereDataIsInstalled) {
    struct Case {
        std::vector<std::string> locales;
        std::set<std::string> installed;
        std::string expected;  // or the error
    };
    // Codes follow locale order without repeats (de_de and de give one deu), locales without data
    // fall back to eng, and eng is required only when that fallback is needed.
    const std::vector<Case> cases = {
        {{}, {"eng"}, "eng"},
        {{"de_de"}, {"eng", "deu"}, "deu"},
        {{"de_de", "fr", "de"}, {"eng", "deu", "fra"}, "deu+fra"},
        {{"de_de", "en_gb"}, {"eng", "deu"}, "deu+eng"},
        {{"pt_br"}, {"eng"}, "eng"},
        {{"zh_tw", "zh_cn"}, {"eng", "chi_tra", "chi_sim"}, "chi_tra+chi_sim"},
        {{"xx"}, {"eng"}, "eng"},
        {{"de"}, {"deu"}, "deu"},
        {{"fr"}, {"deu"}, "Failed to create OCR engine: no language data for English (eng) is installed"},
    };
    for (const auto& c : cases) {
        auto chosen = ocr_languages(c.locales, c.installed);
        EXPECT_EQ(chosen ? *chosen : chosen.error(), c.expected);
    }
}

TEST_F(Recognition, LocaleLanguagesComeFromTheEnvironment) {
    // With nothing set there are no languages; LANG is lowercased and loses its encoding; LC_ALL=C
    // gives none; a LANGUAGE colon list takes precedence even over LC_ALL=C.
    EXPECT_TRUE(locale_languages().empty());
    env.set("LANG", "de_DE.UTF-8");
    EXPECT_EQ(locale_languages(), std::vector<std::string>{"de_de"});
    env.set("LC_ALL", "C");
    EXPECT_TRUE(locale_languages().empty());
    env.set("LANGUAGE", "fr_FR:en");
    EXPECT_EQ(locale_languages(), (std::vector<std::string>{"fr_fr", "en"}));
}

}  // namespace
}  // namespace orvik::platform
