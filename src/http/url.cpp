/*
 * Parses absolute URL text into a Url and turns Url values back into text. parse_url trims the
 * input, takes the scheme, splits off the fragment and then the query, and reads userinfo, host
 * and port from the authority. parse_host then sorts the host into IPv6, opaque, IPv4 or domain
 * form, and non-ASCII domains go through ICU's UTS 46 mapping. resolve_url joins a base and a
 * reference into absolute text and parses that, so "." and ".." segments are always resolved in
 * parse_path. The functions after it serialise, classify or redact parsed URLs.
 */
#include "http/url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace orvik::http {
namespace {

// These tests are ASCII-only, so their results never depend on the C locale.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Callers check is_ascii_hex first; for any other character the value has no meaning.
int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

// file and the non-special schemes have no default, so parse_url never drops a port written for
// them.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// These are the special schemes: backslashes act as slashes, the path is never empty, the host is
// parsed as a domain or an IP address, and every scheme except file always has an authority.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    // Controls, DEL and every non-ASCII byte are encoded in every set, so a UTF-8 character is
    // escaped byte by byte.
    if (c < 0x20 || c > 0x7e) return true;
    if (set == EncodeSet::C0) return false;
    auto any = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != std::string_view::npos;
    };
    switch (set) {
        case EncodeSet::Fragment:
            return any(" \"<>`");
        case EncodeSet::Query:
            return any(" \"#<>");
        case EncodeSet::SpecialQuery:
            return any(" \"#<>'");
        case EncodeSet::Path:
            return any(" \"#<>?`{}");
        case EncodeSet::Userinfo:
            return any(" \"#<>?`{}/:;=@[\\]^|");
        case EncodeSet::C0:
            break;
    }
    return false;
}

// "%" is in no set, so escapes already in the text pass through unchanged: with the Path set, "a
// b%41" becomes "a%20b%41".
std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (in_set(c, set))
            out += fmt::format("%{:02X}", c);
        else
            out.push_back(ch);
    }
    return out;
}

}  // namespace

// The index skips the two hex digits after a decoded escape. Decoded bytes are not checked, so
// "%00" yields a zero byte.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) && is_ascii_hex(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

namespace {

// Only the byte pattern is checked: each lead byte announces 0 to 3 continuation bytes, and each
// of them must match 10xxxxxx and lie inside the text.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // 9 marks a byte that cannot start a character, such as a stray continuation byte.
        std::size_t extra = c < 0x80             ? 0
                            : (c & 0xe0) == 0xc0 ? 1
                            : (c & 0xf0) == 0xe0 ? 2
                            : (c & 0xf8) == 0xf0 ? 3
                                                 : 9;
        // For extra > 0, the last continuation byte is at i + extra and must be inside the text.
        // The added 1 means a plain ASCII byte never fails here.
        if (extra == 9 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// One number of an IPv4 address: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    // "0x" selects hex, and a leading zero followed by more characters selects octal, so "010" is
    // 8 and "0x10" is 16. A lone "0" is decimal zero.
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // A bare "0x" counts as zero.
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (radix == 16 && is_ascii_hex(c)) digit = hex_value(c);
        if (radix == 10 && is_ascii_digit(c)) digit = c - '0';
        if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
        // Any digit outside the radix rejects the whole number; "09" fails because 9 is not octal.
        if (digit < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Values past about 2^40 are capped at the largest uint64 so the sum cannot overflow;
        // parse_ipv4 rejects the capped value under every limit.
        if (value > 0xffffffffULL * 256) return std::numeric_limits<std::uint64_t>::max();
    }
    return value;
}

// The result always has at least one part, and empty parts are kept: "a..b." gives "a", "", "b",
// "". The views point into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        parts.push_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

// A domain whose last label is a number is read as an IPv4 address.
bool ends_in_number(std::string_view domain) {
    // One trailing dot is ignored, so "host.1." still ends in a number.
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    auto last = parts.back();
    // The last label counts if it is all decimal digits, or "0x" followed only by hex digits;
    // because of that, "0x" alone counts too.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
        return std::all_of(last.begin() + 2, last.end(), is_ascii_hex);
    return false;
}

Result<std::uint32_t> parse_ipv4(std::string_view text) {
    auto parts = split(text, '.');
    // One trailing dot is dropped, as in ends_in_number.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) return fail("invalid IPv4 address");
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail("invalid IPv4 address");
    auto limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail("invalid IPv4 address");
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

// `compress` records the piece index where "::" stood; at the end, the pieces read after it move
// to the back of the array.
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
    auto bad = [] { return fail("invalid IPv6 address"); };
    // A leading "::" counts as one piece. For "::1", piece and compress become 1, the 1 lands in
    // piece 1, and the final swap moves it to piece 7.
    if (at(0) == ':') {
        if (at(1) != ':') return bad();
        i = 2;
        compress = ++piece;
    }
    while (i < input.size()) {
        if (piece == 8) return bad();
        if (at(i) == ':') {
            if (compress) return bad();
            ++i;
            compress = ++piece;
            continue;
        }
        std::uint32_t value = 0;
        std::size_t length = 0;
        // At most four hex digits are read per piece; a fifth digit is left at i and rejected
        // below.
        while (length < 4 && i < input.size() && is_ascii_hex(at(i))) {
            value = value * 16 + static_cast<std::uint32_t>(hex_value(at(i)));
            ++i;
            ++length;
        }
        // A dot means the digits just read begin an embedded IPv4 address, so i steps back to
        // reread them as decimal. That address fills two pieces, so it must start at piece 6 or
        // earlier.
        if (at(i) == '.') {
            if (length == 0) return bad();
            i -= length;
            if (piece > 6) return bad();
            int numbers_seen = 0;
            while (i < input.size()) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(i) == '.' && numbers_seen < 4)
                        ++i;
                    else
                        return bad();
                }
                if (!is_ascii_digit(at(i))) return bad();
                while (is_ascii_digit(at(i))) {
                    int number = at(i) - '0';
                    // -1 means no digit has been read yet; a digit after a leading 0 fails, so
                    // "01" is rejected.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return bad();
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return bad();
                    ++i;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return bad();
            break;
        }
        // A lone ":" at the end of the input is rejected.
        if (at(i) == ':') {
            ++i;
            if (i >= input.size()) return bad();
        } else if (i < input.size()) {
            return bad();
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // The pieces after "::" are swapped into the last slots, back to front. For "1::2", 1 is in
    // piece 0, compress is 2 and 2 is in piece 2; one swap moves the 2 to piece 7.
    if (compress) {
        auto swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }
    return address;
}

std::string serialize_ipv4(std::uint32_t address) {
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                       address & 0xff);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // Compress the first longest run of two or more zero pieces.
    std::optional<std::size_t> best;
    // Starting at 1 means only runs of two or more zeros are compressed; the strict ">" keeps the
    // first of two equal runs.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        // The ":" after the previous piece is already written, so one more colon makes "::". This
        // gives "[::1]" for {0,…,0,1} and "[1::]" for {1,0,…,0}.
        if (best && *best == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // Pieces are written in lower-case hex without leading zeros.
        out += fmt::format("{:x}", address[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

bool forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
           c == '|';
}

// Domains are checked after IDNA processing, and unlike opaque hosts they also refuse "%", all
// controls and DEL.
bool forbidden_domain_char(unsigned char c) {
    return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// An all-ASCII domain is only lower-cased and skips the IDNA mapping, so "xn--" labels are kept as
// written.
Result<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string out = domain;
        std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
        return out;
    }
    // The converter is opened once, on first use, and shared by later calls. If opening fails, it
    // stays null and every non-ASCII domain fails.
    static UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    }();
    if (!idna) return fail("international domain names are not available");
    // The buffer holds four bytes per input byte plus 64. A longer result makes ICU report an
    // overflow status, which is rejected below rather than cut off.
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    auto length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
    // Length and hyphen rules are not checked for URLs.
    auto ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                   UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // Only the length and hyphen errors are tolerated; any other error bit rejects the domain.
    if (U_FAILURE(status) || (info.errors & ~static_cast<uint32_t>(ignored)) != 0)
        return fail("invalid domain");
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// Sets host_kind, host and, for IP hosts, ipv4 or ipv6. On every failure path nothing is set.
Status parse_host(std::string_view input, bool special, Url& url) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return fail("invalid IPv6 address");
        auto address = ORVIK_TRY(parse_ipv6(input.substr(1, input.size() - 2)));
        url.host_kind = HostKind::Ipv6;
        url.ipv6 = address;
        url.host = serialize_ipv6(address);
        return {};
    }
    // A non-special host is neither decoded nor lower-cased; only controls and non-ASCII bytes are
    // escaped.
    if (!special) {
        for (char c : input)
            if (c != '%' && forbidden_host_char(static_cast<unsigned char>(c))) return fail("invalid host");
        url.host_kind = HostKind::Opaque;
        url.host = percent_encode(input, EncodeSet::C0);
        return {};
    }
    // Decoding comes first, so "ex%41mple.org" becomes "example.org", and an escaped forbidden
    // character is caught by the check below.
    auto decoded = percent_decode(input);
    if (!valid_utf8(decoded)) return fail("invalid domain");
    auto ascii = ORVIK_TRY(domain_to_ascii(decoded));
    if (ascii.empty()) return fail("empty host");
    for (char c : ascii)
        if (forbidden_domain_char(static_cast<unsigned char>(c))) return fail("invalid domain character");
    if (ends_in_number(ascii)) {
        auto address = ORVIK_TRY(parse_ipv4(ascii));
        url.host_kind = HostKind::Ipv4;
        url.ipv4 = address;
        url.host = serialize_ipv4(address);
        return {};
    }
    url.host_kind = HostKind::Domain;
    url.host = std::move(ascii);
    return {};
}

bool is_single_dot(std::string_view segment) {
    return segment == "." || segment == "%2e" || segment == "%2E";
}

// Lower-casing lets ".%2E" and "%2E%2e" match too.
bool is_double_dot(std::string_view segment) {
    std::string lowered(segment);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
    return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

std::string parse_path(std::string_view input, bool special) {
    // `input` starts at the first slash (or is empty).
    if (input.empty()) return special ? "/" : "";
    std::string text(input);
    if (special) std::replace(text.begin(), text.end(), '\\', '/');
    std::vector<std::string> segments;
    // The leading slash is skipped. Empty segments, such as those from "//" or a trailing "/", are
    // kept.
    auto parts = split(std::string_view(text).substr(1), '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        // ".." removes the previous segment, if any, and "." is dropped. When either is last, an
        // empty segment keeps the trailing slash, so "/a/b/.." gives "/a/" and "/a/.." gives "/".
        if (is_double_dot(parts[i])) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(parts[i])) {
            if (last) segments.emplace_back();
        } else {
            // Encoding comes after the dot checks, so an escaped dot still counts as a dot.
            segments.push_back(percent_encode(parts[i], EncodeSet::Path));
        }
    }
    std::string out;
    for (const auto& segment : segments) out += "/" + segment;
    return out.empty() ? "/" : out;
}

std::string strip_input(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

// parse_url never stores a default port, so for https without a port this returns 443.
std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::href() const {
    std::string out = request_target_url();
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::request_target_url() const {
    std::string out = scheme + ":";
    if (host_kind != HostKind::None || scheme == "file") {
        out += "//";
        // A password alone still gives ":password@".
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += fmt::format(":{}", *port);
    }
    out += path;
    if (query) out += "?" + *query;
    return out;
}

std::string Url::origin() const {
    std::string out = scheme + "://" + host;
    if (auto p = port_or_default()) out += fmt::format(":{}", *p);
    return out;
}

// The work is done on a copy, so this Url is unchanged; the path is kept.
std::string Url::redacted() const {
    Url bare = *this;
    bare.username.clear();
    bare.password.clear();
    bare.query.reset();
    bare.fragment.reset();
    return bare.href();
}

Result<Url> parse_url(std::string_view raw) {
    auto text = strip_input(raw);
    std::string_view input = text;
    if (input.empty() || !is_ascii_alpha(input.front())) return fail("relative URL without a base");
    std::size_t colon = 0;
    while (colon < input.size() && (is_ascii_alpha(input[colon]) || is_ascii_digit(input[colon]) ||
                                    input[colon] == '+' || input[colon] == '-' || input[colon] == '.'))
        ++colon;
    // The scheme is a letter followed by letters, digits, "+", "-" or ".", and it must end in ":".
    if (colon >= input.size() || input[colon] != ':') return fail("relative URL without a base");

    Url url;
    url.scheme = std::string(input.substr(0, colon));
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(), ascii_lower);
    std::string_view rest = input.substr(colon + 1);
    bool special = url.special();

    // Split off fragment and query first; they never hold authority or path.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        // The fragment starts at the first "#", so a later "?" belongs to it.
        url.fragment = percent_encode(rest.substr(hash + 1), EncodeSet::Fragment);
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        url.query =
            percent_encode(rest.substr(question + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
        rest = rest.substr(0, question);
    }

    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    bool has_authority = false;
    if (special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    std::string_view path_part = rest;
    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        std::string_view authority = rest.substr(0, end);
        path_part = rest.substr(end);
        // The last "@" ends the userinfo, so "u@x@host" gives the username "u%40x". The first ":"
        // inside the userinfo starts the password.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            auto userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            auto split_at = userinfo.find(':');
            url.username = percent_encode(userinfo.substr(0, split_at), EncodeSet::Userinfo);
            if (split_at != std::string_view::npos)
                url.password = percent_encode(userinfo.substr(split_at + 1), EncodeSet::Userinfo);
        }
        std::string_view host_text = authority;
        std::optional<std::string_view> port_text;
        bool in_brackets = false;
        // Colons inside brackets are skipped, so "[::1]:8080" splits at the last colon.
        for (std::size_t i = 0; i < authority.size(); ++i) {
            if (authority[i] == '[') in_brackets = true;
            if (authority[i] == ']') in_brackets = false;
            if (authority[i] == ':' && !in_brackets) {
                host_text = authority.substr(0, i);
                port_text = authority.substr(i + 1);
                break;
            }
        }
        // The host "localhost", in any case, is dropped for file URLs and leaves host_kind None;
        // any other file host is parsed as special.
        if (url.scheme == "file") {
            if (port_text) return fail("invalid port number");
            std::string lowered(host_text);
            std::transform(lowered.begin(), lowered.end(), lowered.begin(), ascii_lower);
            if (!host_text.empty() && lowered != "localhost") ORVIK_TRY(parse_host(host_text, true, url));
        } else if (host_text.empty()) {
            if (special) return fail("empty host");
            if (port_text || !url.username.empty()) return fail("empty host");
            url.host_kind = HostKind::Opaque;
        } else {
            ORVIK_TRY(parse_host(host_text, special, url));
        }
        if (port_text && !port_text->empty()) {
            if (!std::all_of(port_text->begin(), port_text->end(), is_ascii_digit))
                return fail("invalid port number");
            std::uint32_t value = 0;
            for (char c : *port_text) {
                value = value * 10 + static_cast<std::uint32_t>(c - '0');
                if (value > 65535) return fail("invalid port number");
            }
            if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
        }
    }

    // A non-special URL with no authority and no leading slash, such as "mailto:x", gets an opaque
    // path in which only controls and non-ASCII bytes are escaped.
    if (has_authority || special || (!path_part.empty() && path_part.front() == '/')) {
        url.path = parse_path(path_part, special);
    } else {
        url.opaque_path = true;
        url.path = percent_encode(path_part, EncodeSet::C0);
    }
    return url;
}

// Every case builds absolute text and hands it to parse_url, so dot segments and escaping are
// handled in one place.
Result<Url> resolve_url(const Url& base, std::string_view reference) {
    auto trimmed = strip_input(reference);
    std::string_view ref = trimmed;
    // An absolute reference stands on its own.
    std::size_t i = 0;
    // The scheme run ends at the first character it cannot contain, so "a/b:c" is not absolute.
    while (i < ref.size() && (is_ascii_alpha(ref[i]) || (i > 0 && (is_ascii_digit(ref[i]) || ref[i] == '+' ||
                                                                   ref[i] == '-' || ref[i] == '.'))))
        ++i;
    if (i > 0 && i < ref.size() && ref[i] == ':') return parse_url(ref);
    if (base.opaque_path) return fail("relative URL with a cannot-be-a-base base");
    auto slash = [&](char c) { return c == '/' || (base.special() && c == '\\'); };
    Url root = base;
    root.query.reset();
    root.fragment.reset();
    // A reference that starts with two slashes keeps only the base's scheme.
    if (ref.size() >= 2 && slash(ref[0]) && slash(ref[1]))
        return parse_url(base.scheme + ":" + std::string(ref));
    root.path.clear();
    std::string prefix = root.href();
    if (!ref.empty() && slash(ref[0])) return parse_url(prefix + std::string(ref));
    if (ref.empty()) {
        Url same = base;
        same.fragment.reset();
        return same;
    }
    // A query-only reference replaces the base's query; a fragment-only reference keeps both path
    // and query.
    if (ref[0] == '?') return parse_url(prefix + base.path + std::string(ref));
    if (ref[0] == '#')
        return parse_url(prefix + base.path + (base.query ? "?" + *base.query : "") + std::string(ref));
    auto directory = base.path.substr(0, base.path.rfind('/') + 1);
    if (directory.empty()) directory = "/";
    return parse_url(prefix + directory + std::string(ref));
}

std::optional<std::string> normalize_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    return url->href();
}

bool is_local_url(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return false;
    switch (url->host_kind) {
        case HostKind::Domain:
        case HostKind::Opaque: {
            // Opaque hosts keep their case from the text; domains are already lower-case.
            std::string host = url->host;
            std::transform(host.begin(), host.end(), host.begin(), ascii_lower);
            if (host.empty()) return false;
            return host == "localhost" || host == "localhost.localdomain" || host.ends_with(".localhost");
        }
        case HostKind::Ipv4:
            // The 169.254/16 test compares the top 16 bits with 169 * 256 + 254.
            return (url->ipv4 >> 24) == 127 || (url->ipv4 >> 16) == ((169u << 8) | 254u);
        case HostKind::Ipv6:
            return url->ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
        case HostKind::None:
            return false;
    }
    return false;
}

bool is_loopback_host(const Url& url) {
    switch (url.host_kind) {
        case HostKind::Domain:
            // Domains are lower-cased by parse_url, so an exact match is enough; "*.localhost" and
            // opaque hosts do not count.
            return url.host == "localhost";
        case HostKind::Ipv4:
            return (url.ipv4 >> 24) == 127;
        case HostKind::Ipv6:
            return url.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
        default:
            return false;
    }
}

std::string_view trim_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return url;
}

std::string encode_query_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (is_ascii_alpha(ch) || is_ascii_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~')
            out.push_back(ch);
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(ch));
    }
    return out;
}

std::string redact_url(std::string_view text) {
    auto url = parse_url(text);
    // On a parse failure the whole text is replaced, so none of it reaches the log.
    return url ? url->redacted() : std::string("<invalid url>");
}

}  // namespace orvik::http
