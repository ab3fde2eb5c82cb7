#pragma once

// Keeping the user's Tighten approvals when the suggestions are made again from a changed transcript.

#include "Insights/Tighten.hpp"

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace oskel::Tighten {

// Whether a new suggestion inherits an approved old one's approval: the same kind, and an overlap of
// strictly more than half the shorter of the two lengths (exactly half is not enough). A time that is not
// a number carries nothing.
bool carries(const CutSuggestion& approvedOld, const CutSuggestion& fresh);

// Carries approval sets from one list of suggestions over to the next. Made once per change, then asked
// for the approvals and every set of their undo history; each set costs one sweep over both lists by
// start, not a comparison of every pair.
class ApprovalCarrier {
public:
    ApprovalCarrier(std::span<const CutSuggestion> old, std::span<const CutSuggestion> fresh);

    // The ids of the new suggestions that some approved old suggestion carries over to. Ids naming no old
    // suggestion are ignored.
    std::set<std::string> carried(const std::set<std::string>& approved) const;

private:
    struct Entry {
        const CutSuggestion* suggestion;
        std::string id;
    };
    // By start; suggestions with times that are not finite or end before they start stay aside and are
    // compared with every suggestion of the other list.
    std::vector<Entry> old_, fresh_;
    std::vector<Entry> oddOld_, oddFresh_;
};

} // namespace oskel::Tighten
