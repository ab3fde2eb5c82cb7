#pragma once

// The written show notes of a recording and the Markdown document that is saved and copied.

#include "Values/Date.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace oskel {

struct ShowNotes {
    struct Chapter {
        double start = 0; // seconds from the beginning of the recording
        std::string title;

        bool operator==(const Chapter&) const = default;
    };

    struct Quote {
        double start = 0; // seconds from the beginning of the recording
        std::string text;

        bool operator==(const Quote&) const = default;
    };

    std::string title;
    std::string summary; // may be empty
    std::vector<std::string> keyPoints;
    std::vector<Chapter> chapters; // ascending by start; equal starts keep their given order
    std::vector<Quote> quotes;
    std::vector<std::string> tags; // as given; tag() makes their Markdown form

    ShowNotes() = default;
    // Stores everything as given, except that the chapters are sorted by start.
    ShowNotes(std::string title, std::string summary, std::vector<std::string> keyPoints,
              std::vector<Chapter> chapters, std::vector<Quote> quotes, std::vector<std::string> tags);

    // The document with its front matter: sourceName is the recording's file name as the user sees
    // it, duration its length in seconds, and date's calendar day in the process's time zone is written.
    // The texts, which come from a language model, are written on one line each without bidirectional
    // controls; outside the front matter, "\", "<", ">", "&", "[" and "]" are escaped by a backslash, so
    // no text becomes markup, a link or a heading.
    std::string markdown(std::string_view sourceName, double duration, Date date) const;

    // A tag's Markdown form: lower-cased, with runs of letters and numbers joined by "-"; may be empty.
    static std::string tag(std::string_view tag);

    bool operator==(const ShowNotes&) const = default;

    nlohmann::ordered_json toJson() const;
    // Every key is required; throws DecodingError.
    static ShowNotes fromJson(const nlohmann::json& json);
    // Text that is not valid UTF-8 is written with replacement characters.
    std::string encode() const;
    static ShowNotes decode(std::string_view text);
};

} // namespace oskel
