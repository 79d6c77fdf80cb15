// Unicode-aware text helpers of the answer matchers: white space and lower-casing over code
// points, whole-word containment and the edit distance used by the greeting templates.
// All functions are pure and total: invalid UTF-8 never fails, each stray byte counts as one
// character of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"  // trimSpace and isUnicodeSpace: the one white-space rule

namespace velmora {

// Lower-cases every character (simple Unicode mapping); stray bytes are kept as they are.
std::string lowerText(std::string_view s);

// Trimmed and lower-cased: the normal form in which guest texts and keywords are compared.
std::string normalizeText(std::string_view s);

// The words of s: maximal runs of non-white-space characters (punctuation stays in a word).
std::vector<std::string_view> splitWords(std::string_view s);

// Equality ignoring letter case (Unicode simple case folding).
bool equalFold(std::string_view a, std::string_view b);

// The characters of s as code points. A byte that does not start a valid UTF-8 sequence is one
// character of its own.
std::u32string decodeCodePoints(std::string_view s);

// Levenshtein edit distance counted in characters (code points), not bytes.
size_t levenshteinDistance(std::string_view a, std::string_view b);

// Whether the words of `templateText` occur in `input` as consecutive whole words, ignoring
// case. Empty input or template gives false.
bool mengandungKataUtuh(std::string_view input, std::string_view templateText);

}  // namespace velmora
