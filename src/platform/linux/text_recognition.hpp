#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orvik::platform {

inline constexpr std::chrono::seconds kRecognitionTimeLimit{20};
// How long past the limit a run may take to notice it before it is left behind.
inline constexpr std::chrono::seconds kRecognitionGrace{2};

// The user's languages, most wanted first, as ISO 639-1 codes with an
// optional region ("de", "pt_BR"), from LANGUAGE, LC_ALL, LC_MESSAGES and LANG.
std::vector<std::string> locale_languages();

// Tesseract's names of the installed language data ("eng", "deu", …).
std::set<std::string> installed_ocr_languages(const std::filesystem::path& tessdata);

// The folder of Tesseract's language data: TESSDATA_PREFIX, else the
// Debian locations; none when no data is installed.
std::optional<std::filesystem::path> tessdata_folder();

// "deu+fra" for the locale languages with data installed, "eng" when none
// has data; the engine error when English is missing too.
Result<std::string> ocr_languages(const std::vector<std::string>& locales,
                                  const std::set<std::string>& installed);

// Recognises the text of an image file with Tesseract, giving up after `limit`.
Result<std::string> recognise_text(const std::filesystem::path& image,
                                   std::chrono::milliseconds limit = kRecognitionTimeLimit);

}  // namespace orvik::platform
