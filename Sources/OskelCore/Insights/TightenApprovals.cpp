// Carrying Tighten approvals over to new suggestions.

#include "Insights/TightenApprovals.hpp"

#include <algorithm>
#include <cmath>

namespace oskel::Tighten {

bool carries(const CutSuggestion& approvedOld, const CutSuggestion& fresh) {
    if (approvedOld.kind != fresh.kind) return false;
    // A time that is not a number overlaps nothing (min and max would otherwise quietly pick the other side).
    for (double t : {approvedOld.start, approvedOld.end, fresh.start, fresh.end})
        if (std::isnan(t)) return false;
    const double overlap = std::min(fresh.end, approvedOld.end) - std::max(fresh.start, approvedOld.start);
    return 0.5 * std::min(fresh.length(), approvedOld.length()) < overlap;
}

namespace {

// Finite and not reversed: such a pair can only carry when the two overlap by a positive length, which is
// what the sweep relies on.
bool regular(const CutSuggestion& s) {
    return std::isfinite(s.start) && std::isfinite(s.end) && s.start <= s.end;
}

} // namespace

ApprovalCarrier::ApprovalCarrier(std::span<const CutSuggestion> old, std::span<const CutSuggestion> fresh) {
    auto fill = [](std::span<const CutSuggestion> from, std::vector<Entry>& sorted, std::vector<Entry>& odd) {
        for (const auto& s : from)
            (regular(s) ? sorted : odd).push_back({&s, s.id()});
        std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
            return a.suggestion->start < b.suggestion->start;
        });
    };
    fill(old, old_, oddOld_);
    fill(fresh, fresh_, oddFresh_);
}

std::set<std::string> ApprovalCarrier::carried(const std::set<std::string>& approved) const {
    std::set<std::string> out;
    if (approved.empty()) return out;

    // One pass over both lists by start. A pair overlaps by a positive length only when each starts before
    // the other ends, so it is met when the later-starting one arrives and the earlier one is still open.
    std::vector<const CutSuggestion*> openOld;
    std::vector<const Entry*> openFresh;
    auto closeBefore = [](auto& open, double start, auto suggestion) {
        std::erase_if(open, [&](const auto& e) { return !(suggestion(e)->end > start); });
    };
    const auto oldOf = [](const CutSuggestion* s) { return s; };
    const auto freshOf = [](const Entry* e) { return e->suggestion; };
    std::size_t i = 0, j = 0;
    while (i < old_.size() || j < fresh_.size()) {
        const bool oldFirst = j == fresh_.size() ||
                              (i < old_.size() && old_[i].suggestion->start <= fresh_[j].suggestion->start);
        if (oldFirst) {
            const CutSuggestion& o = *old_[i++].suggestion;
            if (!approved.contains(old_[i - 1].id)) continue;
            closeBefore(openFresh, o.start, freshOf);
            for (const Entry* f : openFresh)
                if (carries(o, *f->suggestion)) out.insert(f->id);
            openOld.push_back(&o);
        } else {
            const Entry& f = fresh_[j++];
            closeBefore(openOld, f.suggestion->start, oldOf);
            for (const CutSuggestion* o : openOld)
                if (carries(*o, *f.suggestion)) {
                    out.insert(f.id);
                    break;
                }
            openFresh.push_back(&f);
        }
    }

    // The few odd ones against everything.
    auto isApproved = [&](const Entry& e) { return approved.contains(e.id); };
    for (const auto* olds : {&old_, &oddOld_})
        for (const Entry& o : *olds) {
            if (!isApproved(o)) continue;
            for (const Entry& f : oddFresh_)
                if (carries(*o.suggestion, *f.suggestion)) out.insert(f.id);
        }
    for (const Entry& o : oddOld_) {
        if (!isApproved(o)) continue;
        for (const Entry& f : fresh_)
            if (carries(*o.suggestion, *f.suggestion)) out.insert(f.id);
    }
    return out;
}

} // namespace oskel::Tighten
