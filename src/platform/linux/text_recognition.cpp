/*
 * Picks Tesseract language data from the user's locale settings and recognises the text of an
 * image file under a deadline. Locale codes are lowercased and mapped to traineddata names, trying
 * the full code and then the part before the underscore. Only installed names are kept, joined
 * with plus signs, with English as the fallback. recognise_text runs the engine on a spawned task
 * and waits with its own bound. If the task overstays, it sets a shared stop flag that the
 * engine's cancel callback polls.
 */
#include "platform/linux/text_recognition.hpp"

#include <fmt/format.h>
#include <leptonica/allheaders.h>
#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/tasks.hpp"

namespace orvik::platform {
namespace {

struct LanguageName {
    std::string_view iso;        // ISO 639-1, or with region
    std::string_view tesseract;  // the traineddata name
};

// Region forms first, so "zh_TW" finds traditional Chinese before "zh".
constexpr std::array kLanguages = {
    LanguageName{"zh_tw", "chi_tra"}, LanguageName{"zh_hk", "chi_tra"}, LanguageName{"zh", "chi_sim"},
    LanguageName{"en", "eng"},        LanguageName{"de", "deu"},        LanguageName{"fr", "fra"},
    LanguageName{"es", "spa"},        LanguageName{"it", "ita"},        LanguageName{"pt", "por"},
    LanguageName{"nl", "nld"},        LanguageName{"sv", "swe"},        LanguageName{"da", "dan"},
    LanguageName{"nb", "nor"},        LanguageName{"nn", "nor"},        LanguageName{"no", "nor"},
    LanguageName{"fi", "fin"},        LanguageName{"pl", "pol"},        LanguageName{"cs", "ces"},
    LanguageName{"sk", "slk"},        LanguageName{"sl", "slv"},        LanguageName{"hu", "hun"},
    LanguageName{"ro", "ron"},        LanguageName{"bg", "bul"},        LanguageName{"ru", "rus"},
    LanguageName{"uk", "ukr"},        LanguageName{"el", "ell"},        LanguageName{"tr", "tur"},
    LanguageName{"ja", "jpn"},        LanguageName{"ko", "kor"},        LanguageName{"ar", "ara"},
    LanguageName{"he", "heb"},        LanguageName{"hi", "hin"},        LanguageName{"ca", "cat"},
    LanguageName{"hr", "hrv"},        LanguageName{"sr", "srp"},        LanguageName{"et", "est"},
    LanguageName{"lv", "lav"},        LanguageName{"lt", "lit"},        LanguageName{"vi", "vie"},
    LanguageName{"th", "tha"},        LanguageName{"id", "ind"},
};

// Lowercases byte by byte; the unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// "de_DE.UTF-8@euro" → "de_de"; "C" and "POSIX" name no language.
std::optional<std::string> language_of_locale(std::string_view locale) {
    // find_first_of returns npos when neither marker appears, and substr then keeps the whole
    // string. For example, "pt_BR.UTF-8" gives "pt_br".
    auto end = locale.find_first_of(".@");
    auto name = lower(locale.substr(0, end));
    if (name.empty() || name == "c" || name == "posix") return std::nullopt;
    return name;
}

// Exact entries are checked first, so "zh_tw" maps to chi_tra before its base "zh" is considered.
// "pt_br" misses exactly, then its base "pt" gives por. "xx", with no underscore, gives none.
std::optional<std::string_view> tesseract_name(const std::string& language) {
    for (const auto& entry : kLanguages) {
        if (language == entry.iso) return entry.tesseract;
    }
    auto underscore = language.find('_');
    if (underscore == std::string::npos) return std::nullopt;
    auto base = language.substr(0, underscore);
    for (const auto& entry : kLanguages) {
        if (base == entry.iso) return entry.tesseract;
    }
    return std::nullopt;
}

struct PixCloser {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};

}  // namespace

// LANGUAGE entries come first in their listed order, then at most one more code from the first
// non-empty of LC_ALL, LC_MESSAGES and LANG. Duplicates are kept here and removed by
// ocr_languages. For example, LANGUAGE=de:fr with LANG=en_US.UTF-8 gives de, fr, en_us.
std::vector<std::string> locale_languages() {
    std::vector<std::string> out;
    auto add = [&](std::string_view locale) {
        if (auto language = language_of_locale(locale)) out.push_back(*language);
    };
    if (const char* list = std::getenv("LANGUAGE"); list != nullptr && *list != '\0') {
        std::string_view rest(list);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            // An empty segment, as in "de::fr", gives an empty name, which language_of_locale
            // rejects.
            add(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            add(value);
            break;
        }
    }
    return out;
}

// A folder that cannot be opened sets ec, which gives an empty set rather than an exception;
// tessdata_folder treats that as no data.
std::set<std::string> installed_ocr_languages(const std::filesystem::path& tessdata) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tessdata, ec)) {
        // The stem is the language name: for example, deu.traineddata gives deu.
        if (entry.path().extension() == ".traineddata") out.insert(entry.path().stem().string());
    }
    return out;
}

// The first candidate holding at least one .traineddata file wins. A TESSDATA_PREFIX folder
// without data falls through to its tessdata subfolder and then to the fixed system paths. An
// empty TESSDATA_PREFIX counts as unset.
std::optional<std::filesystem::path> tessdata_folder() {
    std::vector<std::filesystem::path> candidates;
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix != nullptr && *prefix != '\0') {
        candidates.emplace_back(prefix);
        candidates.emplace_back(std::filesystem::path(prefix) / "tessdata");
    }
    for (const char* dir : {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata",
                            "/usr/share/tessdata"})
        candidates.emplace_back(dir);
    for (const auto& dir : candidates) {
        if (!installed_ocr_languages(dir).empty()) return dir;
    }
    return std::nullopt;
}

// Keeps the order of the locales, and each name appears once. For example, locales de_at, nb, no
// with deu and nor installed give "deu+nor". Locales with no mapping or no installed data are
// skipped without an error.
Result<std::string> ocr_languages(const std::vector<std::string>& locales,
                                  const std::set<std::string>& installed) {
    std::vector<std::string> chosen;
    for (const auto& locale : locales) {
        auto name = tesseract_name(locale);
        if (!name || !installed.contains(std::string(*name))) continue;
        if (std::find(chosen.begin(), chosen.end(), *name) == chosen.end()) chosen.emplace_back(*name);
    }
    // English is used only when no locale matched, and its absence is the only error this function
    // returns.
    if (chosen.empty()) {
        if (!installed.contains("eng"))
            return fail(
                std::string("Failed to create OCR engine: no language data for English (eng) is installed"));
        return std::string("eng");
    }
    std::string joined;
    for (const auto& name : chosen) joined += (joined.empty() ? "" : "+") + name;
    return joined;
}

namespace {

// One engine run; `stop` ends it at the engine's next check.
Result<std::string> run_engine(const std::filesystem::path& canonical, const std::filesystem::path& tessdata,
                               const std::string& languages, std::chrono::milliseconds limit,
                               const std::shared_ptr<std::atomic<bool>>& stop) {
    // One thread: OpenMP's spinning helpers slow the whole desktop on a busy
    // machine and gain little for one screen.
    omp_set_num_threads(1);
    omp_set_max_active_levels(0);  // also for regions that name their own thread count
    // Leptonica decodes the file by its contents. The Pix is freed on every return, after engine,
    // which is declared later and so destroyed first while it still refers to the image.
    std::unique_ptr<Pix, PixCloser> pix(pixRead(canonical.c_str()));
    if (!pix)
        return fail(
            fmt::format("Failed to get bitmap decoder: {} is not a readable image", canonical.string()));
    tesseract::TessBaseAPI engine;
    // A non-zero result from Init means the named languages could not be loaded from the folder.
    if (engine.Init(tessdata.c_str(), languages.c_str(), tesseract::OEM_DEFAULT) != 0)
        return fail(fmt::format("Failed to create OCR engine: could not load {}", languages));
    engine.SetVariable("debug_file", "/dev/null");  // its notes would go to our standard error
    engine.SetPageSegMode(tesseract::PSM_AUTO);
    engine.SetImage(pix.get());
    tesseract::ETEXT_DESC monitor;
    // A captureless lambda becomes the plain callback Tesseract polls; it reads the stop flag that
    // recognise_text sets when its own wait runs out. The task's copy of the shared_ptr keeps the
    // flag alive even after recognise_text has returned.
    monitor.cancel = [](void* flag, int) { return static_cast<std::atomic<bool>*>(flag)->load(); };
    monitor.cancel_this = stop.get();
    // Uses the same limit as the outer wait, so the engine normally stops itself first, and the
    // outer grace period covers the time between its checks.
    monitor.set_deadline_msecs(int32_t(limit.count()));
    int outcome = engine.Recognize(&monitor);
    // A run cut short has only part of the text: no answer.
    if (monitor.deadline_exceeded() || stop->load())
        return fail(fmt::format("Failed to complete OCR: no result within {} ms", limit.count()));
    if (outcome != 0) return fail(std::string("Failed to complete OCR: recognition failed"));
    // GetUTF8Text hands over a buffer allocated with new[], which unique_ptr<char[]> releases.
    std::unique_ptr<char[]> text(engine.GetUTF8Text());
    if (!text) return fail(std::string("Failed to get OCR text: the engine gave none"));
    return std::string(text.get());
}

}  // namespace

Result<std::string> recognise_text(const std::filesystem::path& image, std::chrono::milliseconds limit) {
    std::error_code ec;
    // canonical fails for a missing file, so a bad path is reported before any engine set-up.
    auto canonical = std::filesystem::canonical(image, ec);
    if (ec) return fail(fmt::format("Failed to canonicalize path: {}", ec.message()));
    auto tessdata = tessdata_folder();
    if (!tessdata) return fail(std::string("Failed to create OCR engine: no language data is installed"));
    // Languages are chosen again on each call, so changes to the environment or the installed data
    // apply to the next recognition.
    auto languages = ORVIK_TRY(ocr_languages(locale_languages(), installed_ocr_languages(*tessdata)));

    // The engine checks its deadline only now and then; the wait for it is
    // bounded here as well, and a run that overstays is told to stop.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // Everything is captured by value, so the task stays valid after this function returns early
    // on a timeout.
    auto run = core::spawn_with_result([canonical, folder = *tessdata, languages, limit, stop] {
        return run_engine(canonical, folder, languages, limit, stop);
    });
    auto waiter = core::Waiter::make();
    // Subscribing before the wait lets a finish at any moment wake the waiter; the loop rechecks
    // ready() and the clock after each wake.
    auto subscription = run.on_done(waiter->waker());
    // With the default 20 s limit, the outer wait ends 22 s from now.
    auto end = std::chrono::steady_clock::now() + limit + kRecognitionGrace;
    while (!run.ready() && std::chrono::steady_clock::now() < end)
        waiter->wait_for(end - std::chrono::steady_clock::now());
    // The task is left running. Setting stop lets its cancel callback end it at the engine's next
    // check, and its result is never read.
    if (!run.ready()) {
        stop->store(true);
        return fail(fmt::format("Failed to complete OCR: no result within {} ms", limit.count()));
    }
    auto outcome = run.get();
    if (!outcome) return fail(outcome.error());
    return std::move(*outcome);
}

}  // namespace orvik::platform
