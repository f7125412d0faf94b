#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Date and number text built with plain arithmetic into caller buffers: the
// fatal-signal path uses these too, so nothing here may allocate, lock or
// consult the time zone.
namespace orvik::logging {

struct CivilTime {
    std::int64_t year;
    unsigned month;
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
    std::uint32_t nanos;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
constexpr void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month,
                               unsigned& day) noexcept {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

constexpr CivilTime civil_from_unix(std::int64_t seconds, std::uint32_t nanos) noexcept {
    CivilTime t{};
    const std::int64_t days = floor_div(seconds, 86400);
    const auto rest = static_cast<unsigned>(seconds - days * 86400);
    civil_from_days(days, t.year, t.month, t.day);
    t.hour = rest / 3600;
    t.minute = rest / 60 % 60;
    t.second = rest % 60;
    t.nanos = nanos;
    return t;
}

inline CivilTime civil_from(std::chrono::system_clock::time_point when) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const std::int64_t seconds = floor_div(ns, 1'000'000'000);
    return civil_from_unix(seconds, static_cast<std::uint32_t>(ns - seconds * 1'000'000'000));
}

// UTC day number of a time: the key of its daily log file.
inline std::int64_t utc_day(std::chrono::system_clock::time_point when) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    return floor_div(ns, 86'400'000'000'000);
}

// Fixed-capacity text that silently stops at its end.
template <std::size_t N>
struct FixedText {
    char data[N];
    std::size_t size = 0;

    void put(char c) noexcept {
        if (size < N) data[size++] = c;
    }
    void put(const char* text, std::size_t length) noexcept {
        for (std::size_t i = 0; i < length; ++i) put(text[i]);
    }
    void put(const char* text) noexcept {
        while (*text != '\0') put(*text++);
    }
    // Decimal, zero-padded to at least `width` digits.
    void put_number(std::uint64_t value, int width = 1) noexcept {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count < width) digits[count++] = '0';
        while (count > 0) put(digits[--count]);
    }
    // Decimal, right-aligned in `width` columns with blanks.
    void put_aligned(std::uint64_t value, int width) noexcept {
        int digits = 1;
        for (std::uint64_t rest = value / 10; rest != 0; rest /= 10) ++digits;
        for (; digits < width; ++digits) put(' ');
        put_number(value);
    }
    void put_hex(std::uint64_t value) noexcept {
        char digits[16];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value != 0);
        put("0x");
        while (count > 0) put(digits[--count]);
    }
    void put_signed(std::int64_t value, int width = 1) noexcept {
        if (value < 0) {
            put('-');
            put_number(static_cast<std::uint64_t>(-(value + 1)) + 1, width);
        } else {
            put_number(static_cast<std::uint64_t>(value), width);
        }
    }
};

// "2026-12-14T10:11:12"
template <std::size_t N>
void put_date_time(FixedText<N>& out, const CivilTime& t) noexcept {
    out.put_signed(t.year, 4);
    out.put('-');
    out.put_number(t.month, 2);
    out.put('-');
    out.put_number(t.day, 2);
    out.put('T');
    out.put_number(t.hour, 2);
    out.put(':');
    out.put_number(t.minute, 2);
    out.put(':');
    out.put_number(t.second, 2);
}

// Event time of a log line: six digits of microseconds and "Z".
template <std::size_t N>
void put_event_time(FixedText<N>& out, const CivilTime& t) noexcept {
    put_date_time(out, t);
    out.put('.');
    out.put_number(t.nanos / 1000, 6);
    out.put('Z');
}

// Time of a panic block: a fraction only when it is not zero, in three, six
// or nine digits as precision requires, then "+00:00".
template <std::size_t N>
void put_panic_time(FixedText<N>& out, const CivilTime& t) noexcept {
    put_date_time(out, t);
    if (t.nanos != 0) {
        out.put('.');
        if (t.nanos % 1'000'000 == 0)
            out.put_number(t.nanos / 1'000'000, 3);
        else if (t.nanos % 1000 == 0)
            out.put_number(t.nanos / 1000, 6);
        else
            out.put_number(t.nanos, 9);
    }
    out.put("+00:00");
}

// "orvik.log.2026-12-14"
template <std::size_t N>
void put_daily_file_name(FixedText<N>& out, std::int64_t day) noexcept {
    CivilTime t{};
    civil_from_days(day, t.year, t.month, t.day);
    out.put("orvik.log.");
    out.put_signed(t.year, 4);
    out.put('-');
    out.put_number(t.month, 2);
    out.put('-');
    out.put_number(t.day, 2);
}

}  // namespace orvik::logging
