#pragma once

#include <expected>
#include <string>
#include <utility>

namespace orvik {

// Every operation returns its value or the user-facing error text.
template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace orvik

// Keeps the happy path flat: evaluates a Result, returns its error from the
// enclosing function, or yields its value.
#define ORVIK_TRY(expr)                                                   \
    __extension__({                                                       \
        auto&& orvik_try_result_ = (expr);                                \
        if (!orvik_try_result_)                                           \
            return ::orvik::fail(std::move(orvik_try_result_).error());   \
        std::move(orvik_try_result_).value();                             \
    })
