#pragma once

// A document of the transcript under construction, with where each word lands in it; shared by the two
// halves of TranscriptText.

#include "Insights/TranscriptText.hpp"

#include <QTextCursor>

namespace oskel {

struct TranscriptText::Build {
    Transcript transcript;
    std::vector<TranscriptSentence> sentences;
    std::size_t scanned = 0;       // words looked at for sentence ends
    std::size_t sentenceFirst = 0; // the first word of the sentence not yet ended
    std::vector<int> wordPosition;
    std::vector<int> wordLength;
    std::vector<std::size_t> sentenceOfWord;
    QTextDocument* document; // the text's child until swapped in
    QTextCursor cursor;
    std::size_t sentence = 0; // the next sentence to fill, and its next word
    std::size_t word = 0;
    bool opened = false; // the sentence's block exists
    bool any = false;    // it holds a word
    bool shown = false;  // swapped in; being laid out
    std::size_t laidOut = 0;

    const std::vector<TranscriptWord>& words() const { return transcript.words; }
    bool split() const { return scanned >= transcript.words.size(); }
    bool filled() const { return split() && sentence >= sentences.size(); }
};

} // namespace oskel
