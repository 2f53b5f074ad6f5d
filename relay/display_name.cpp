/*
 * Cleans untrusted names and text for display with ICU, working in code points so that no
 * character is ever split. Names are compared after case folding, and a clash gets the first free
 * numbered suffix. groupedNumber is a plain digit formatter beside them.
 */
#include "relay/display_name.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <set>

namespace kestrel {
namespace {

// Default-ignorable code points (zero-width spaces and joiners, soft hyphens, variation
// selectors, tags, the BOM) show as nothing, so "Le\u200Bgit" would pass for "Legit".
bool isUnsafe(UChar32 c) {
    const auto category = static_cast<UCharCategory>(u_charType(c));
    return category == U_CONTROL_CHAR || category == U_LINE_SEPARATOR ||
           category == U_PARAGRAPH_SEPARATOR || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) ||
           u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

icu::UnicodeString folded(std::string_view name) {
    auto text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
    // Full case folding makes names that differ only in case compare equal, so "Laptop" and
    // "laptop" collide.
    text.foldCase();
    return text;
}

}  // namespace

std::string uniqueDisplayName(std::string_view name, const std::vector<std::string>& taken) {
    std::set<icu::UnicodeString> seen;
    for (const std::string& other : taken) seen.insert(folded(other));
    if (!seen.contains(folded(name))) return std::string(name);
    const auto base = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())));
    // At most taken.size() + 1 suffixes are tried, so one of them is free.
    for (std::size_t number = 2;; ++number) {
        const icu::UnicodeString suffix =
            icu::UnicodeString::fromUTF8(" (" + std::to_string(number) + ")");
        icu::UnicodeString candidate = base;
        // Room left for the name. For " (2)", four code points, that is 60 of 64, so a
        // 64-code-point name is cut to 60 and trimmed, and no space sits before the suffix.
        const auto room = static_cast<std::int32_t>(maxDisplayNameLength) - suffix.countChar32();
        if (candidate.countChar32() > room) {
            candidate.truncate(candidate.moveIndex32(0, room));
            candidate.trim();
        }
        candidate.append(suffix);
        std::string result;
        candidate.toUTF8String(result);
        // Checked against the folded taken names. "Laptop", with "laptop" and "Laptop (2)" taken,
        // yields "Laptop (3)".
        if (!seen.contains(folded(result))) return result;
    }
}

std::string cleanDisplayName(std::string_view name) {
    // Far longer than any name worth keeping; stops a huge input before it is decoded.
    const std::size_t limit = std::min<std::size_t>(name.size(), maxDisplayNameLength * 8);
    // Decodes at most 512 bytes. Invalid UTF-8 becomes U+FFFD, which isUnsafe does not remove.
    const auto text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(name.data(), static_cast<std::int32_t>(limit)));
    icu::UnicodeString kept;
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        const UChar32 c = text.char32At(i);
        if (!isUnsafe(c)) kept.append(c);
    }
    kept.trim();
    if (kept.countChar32() > static_cast<std::int32_t>(maxDisplayNameLength)) {
        // moveIndex32 gives the code-unit offset just past the 64th code point, so the cut never
        // splits a surrogate pair. Trimming again drops any space the cut left at the end.
        kept.truncate(kept.moveIndex32(0, static_cast<std::int32_t>(maxDisplayNameLength)));
        kept.trim();
    }
    // Example: a name of only tabs and zero-width spaces cleans to nothing.
    if (kept.isEmpty()) return "Unnamed device";
    std::string result;
    kept.toUTF8String(result);
    return result;
}

std::string visibleText(std::string_view text, std::size_t maxLength) {
    // Each code point takes at most 4 bytes: what lies past that many never shows.
    const std::size_t limit = std::min<std::size_t>(text.size(), (maxLength + 1) * 4);
    const auto decoded = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(limit)));
    icu::UnicodeString shown;
    std::size_t count = 0;
    // count numbers the code points already read. Reaching maxLength with one still left means the
    // text is longer: with maxLength 3, "abcd" gives "abc…" and "abc" stays "abc".
    for (std::int32_t i = 0; i < decoded.length(); i = decoded.moveIndex32(i, 1), ++count) {
        if (count == maxLength) {
            shown.append(static_cast<UChar32>(0x2026));
            break;
        }
        const UChar32 c = decoded.char32At(i);
        shown.append(isUnsafe(c) ? static_cast<UChar32>(0xFFFD) : c);
    }
    std::string result;
    shown.toUTF8String(result);
    return result;
}

std::string groupedNumber(std::uint64_t number) {
    const std::string digits = std::to_string(number);
    std::string text;
    text.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits from it to the end.
        // 1234567 has seven digits, so commas go before positions 1 and 4: "1,234,567".
        if (i != 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
        text.push_back(digits[i]);
    }
    return text;
}

}  // namespace kestrel
