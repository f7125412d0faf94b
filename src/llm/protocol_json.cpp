/*
 * Shared JSON helpers: parsing text into a document, writing a temperature, walking the first
 * choice of an OpenAI-style reply, and pulling an error message out of a stream event.
 */
#include "llm/protocol_json.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "json/reader.hpp"

namespace orvik::llm {

Result<nlohmann::json> parse_json_text(std::string_view text) {
    auto document = json::parse(text);
    if (!document) return fail(std::move(document).error());
    return document->take();
}

nlohmann::json json_temperature(double value) {
    // JSON has no NaN or infinity, so such values become null instead of an invalid number.
    if (!std::isfinite(value)) return nullptr;
    return value;
}

const std::string* openai_choice_string(const nlohmann::json& document, const char* object_key) {
    if (!document.is_object()) return nullptr;
    auto choices = document.find("choices");
    if (choices == document.end() || !choices->is_array() || choices->empty()) return nullptr;
    const auto& first = choices->front();
    if (!first.is_object()) return nullptr;
    auto inner = first.find(object_key);
    if (inner == first.end() || !inner->is_object()) return nullptr;
    auto content = inner->find("content");
    if (content == inner->end() || !content->is_string()) return nullptr;
    // The pointer aims into document, so it is only usable while document is alive and unchanged.
    return content->get_ptr<const std::string*>();
}

std::optional<std::string> stream_error_message(const nlohmann::json& event) {
    if (!event.is_object()) return std::nullopt;
    auto error = event.find("error");
    // An absent or null error member means the event carries no error.
    if (error == event.end() || error->is_null()) return std::nullopt;
    if (error->is_string()) return error->get<std::string>();
    if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string() &&
            !message->get_ref<const std::string&>().empty())
            return message->get<std::string>();
    }
    // Any other form, such as a number, an array, or an object without a non-empty string message,
    // is reported as its compact JSON text.
    return error->dump();
}

}  // namespace orvik::llm
