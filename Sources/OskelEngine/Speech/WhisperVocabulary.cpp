// The tokenizer: GPT-2's byte-level alphabet, byte-pair encoding of a prompt, and token texts back to text.

#include "Speech/WhisperParts.hpp"
#include "Speech/WhisperRecognizer.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

namespace oskel::whisper {

namespace {

// GPT-2's byte-level alphabet: printable bytes stand for themselves, the rest for code points from 256 on.
std::array<char32_t, 256> byteCodePoints() {
    std::array<char32_t, 256> map{};
    int next = 0;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
        map[static_cast<std::size_t>(b)] = printable ? char32_t(b) : char32_t(256 + next++);
    }
    return map;
}

std::string utf8(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else if (c < 0x800) {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | (c >> 12));
        s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

std::vector<char32_t> codePoints(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t v = n == 1 ? c : c & (0x3F >> (n - 1));
        for (int k = 1; k < n && i + static_cast<std::size_t>(k) < s.size(); ++k)
            v = (v << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
        out.push_back(v);
        i += static_cast<std::size_t>(n);
    }
    return out;
}

} // namespace

// The byte a byte-level code point stands for.
std::string parts::pieceBytes(std::string_view piece) {
    static const auto reverse = [] {
        std::unordered_map<char32_t, char> r;
        const auto forward = byteCodePoints();
        for (int b = 0; b < 256; ++b)
            r[forward[static_cast<std::size_t>(b)]] = static_cast<char>(b);
        return r;
    }();
    std::string bytes;
    for (char32_t c : codePoints(piece)) {
        const auto it = reverse.find(c);
        if (it != reverse.end()) bytes += it->second;
    }
    return bytes;
}

std::optional<std::int64_t> Vocabulary::languageToken(std::string_view code) const {
    const auto it = std::find(languages.begin(), languages.end(), code);
    if (it == languages.end()) return std::nullopt;
    return firstLanguage + (it - languages.begin());
}

std::vector<std::int64_t> Vocabulary::encode(std::string_view text) const {
    static const auto alphabet = byteCodePoints();
    // Words: an optional leading space and a run of letters, of digits or of other signs.
    auto kind = [](unsigned char c) {
        if (std::isalpha(c) || c >= 0x80 || c == '\'') return 0;
        if (std::isdigit(c)) return 1;
        if (c == ' ') return 3;
        return 2;
    };
    std::vector<std::vector<std::string>> words;
    std::vector<std::string> spelled; // each word's symbols joined
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i;
        if (text[j] == ' ' && j + 1 < text.size()) ++j;
        const int k = kind(static_cast<unsigned char>(text[j]));
        ++j;
        while (j < text.size() && kind(static_cast<unsigned char>(text[j])) == k && k != 3)
            ++j;
        std::vector<std::string> symbols;
        std::string joined;
        for (unsigned char c : text.substr(i, j - i)) {
            symbols.push_back(utf8(alphabet[c]));
            joined += symbols.back();
        }
        words.push_back(std::move(symbols));
        spelled.push_back(std::move(joined));
        i = j;
    }
    // The ranks of the merges these words can use: two neighbouring symbols of a word are always a piece of
    // its spelling, so a merge whose two halves never stand side by side in any word is never asked for.
    std::unordered_map<std::string, std::size_t> rank;
    const auto used = [&](const std::string& first, const std::string& second) {
        for (const auto& word : spelled)
            for (auto at = word.find(first); at != std::string::npos; at = word.find(first, at + 1))
                if (word.compare(at + first.size(), second.size(), second) == 0) return true;
        return false;
    };
    for (std::size_t i = 0; i < merges.size(); ++i)
        if (used(merges[i].first, merges[i].second))
            rank.emplace(merges[i].first + " " + merges[i].second, i);
    const std::size_t none = merges.size();
    std::vector<std::int64_t> ids;
    for (auto& symbols : words) {
        while (symbols.size() > 1) {
            std::size_t best = none, at = 0;
            for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
                const auto it = rank.find(symbols[i] + " " + symbols[i + 1]);
                if (it != rank.end() && it->second < best) best = it->second, at = i;
            }
            if (best == none) break;
            symbols[at] += symbols[at + 1];
            symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
        }
        for (const auto& s : symbols) {
            const auto it =
                std::lower_bound(pieces.begin(), pieces.end(), std::make_pair(s, std::int64_t{-1}));
            if (it != pieces.end() && it->first == s) ids.push_back(it->second);
        }
    }
    return ids;
}

std::string detokenize(const Vocabulary& vocabulary, std::span<const std::int64_t> tokens) {
    std::string text;
    for (auto t : tokens)
        if (t >= 0 && t < endOfText) text += vocabulary.texts[static_cast<std::size_t>(t)];
    return text;
}

} // namespace oskel::whisper
