#pragma once

// A Words tab on a shown recording with a transcript made from sentences, and probes of what its
// document shows: the marks over a word and where to click it.

#include "AppTestEnvironment.hpp"
#include "Insights/TranscriptText.hpp"
#include "Insights/WordsTab.hpp"
#include "Kit/Desktop.hpp"
#include "ModelTestDoubles.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <memory>
#include <sstream>

namespace oskel::test {

// Words of half a second each, back to back; a sentence ends at ".", "?" or "!".
inline Transcript said(const std::vector<std::string>& sentences, double from = 0) {
    std::vector<TranscriptWord> words;
    double at = from;
    for (const std::string& sentence : sentences) {
        std::istringstream in(sentence);
        std::string word;
        while (in >> word) {
            words.emplace_back(word, at, at + 0.4, 0.9);
            at += 0.5;
        }
    }
    return Transcript(std::move(words), "en-US");
}

struct WordsOnModel {
    FakeModel m;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::unique_ptr<WordsTab> tab;

    explicit WordsOnModel(const Transcript& transcript, double seconds = 600) {
        m.show(seconds, Phase::ready());
        m->desktop = desktop;
        setRecognized(transcript);
        m->setTranscriptStatus(InsightStatus::ready());
        tab = std::make_unique<WordsTab>(*m.model);
        tab->resize(760, 420);
        tab->show();
    }
    void setRecognized(const Transcript& transcript) const {
        m->setRecognizedTranscript(transcript);
        m->refreshCorrectedTranscript();
    }
    TranscriptText* text() const { return tab->text(); }
    const Transcript& shown() const { return *m->transcript(); }
    void type(const QString& query) const { tab->searchField()->setText(query); }
    QString counter() const {
        return tab->counter()->isVisibleTo(tab.get()) ? tab->counter()->text() : QString();
    }

    // The extra selections over a word: what the search, the current word and the places put there.
    std::vector<QTextCharFormat> marksOn(std::size_t word) const {
        std::vector<QTextCharFormat> formats;
        const auto span = text()->wordSpan(word);
        if (!span) return formats;
        for (const auto& selection : text()->extraSelections())
            if (selection.cursor.selectionStart() == span->first &&
                selection.cursor.selectionEnd() == span->first + span->second)
                formats.push_back(selection.format);
        return formats;
    }
    bool isSearchMarked(std::size_t word) const {
        for (const auto& f : marksOn(word))
            if (f.hasProperty(QTextFormat::BackgroundBrush) && f.background().color().alphaF() > 0.4)
                return true;
        return false;
    }
    bool isCurrentMarked(std::size_t word) const {
        for (const auto& f : marksOn(word))
            if (f.hasProperty(QTextFormat::BackgroundBrush) && f.background().color().alphaF() < 0.3)
                return true;
        return false;
    }
    int searchMarks() const {
        int n = 0;
        for (std::size_t w = 0; w < shown().words.size(); ++w)
            n += isSearchMarked(w);
        return n;
    }
    // The middle of a word in the viewport.
    QPoint pointOn(std::size_t word) const {
        const auto span = text()->wordSpan(word);
        QTextCursor cursor(text()->document());
        cursor.setPosition(span->first + span->second / 2);
        return text()->cursorRect(cursor).center();
    }
    int scroll() const { return text()->verticalScrollBar()->value(); }
};

} // namespace oskel::test
