/*
 * Tests how approvals pass from an old list of cut suggestions to a fresh one. Tighten::carries
 * decides a single pair, and ApprovalCarrier takes a set of approved old ids and returns the fresh
 * ids they carry to. The second test checks ApprovalCarrier against carriedPlainly, a loop over
 * every pair, on random lists.
 */
#include "Insights/TightenApprovals.hpp"
#include "TestValues.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <random>

using namespace oskel;
using Kind = CutSuggestion::Kind;

namespace {

using oskel::test::inf;
using oskel::test::notANumber;

// Every new suggestion against every approved old one: the rule as written.
std::set<std::string> carriedPlainly(const std::set<std::string>& approved,
                                     const std::vector<CutSuggestion>& old,
                                     const std::vector<CutSuggestion>& fresh) {
    std::set<std::string> out;
    for (const auto& n : fresh)
        for (const auto& o : old)
            if (approved.contains(o.id()) && Tighten::carries(o, n)) out.insert(n.id());
    return out;
}

CutSuggestion cut(Kind kind, double start, double end) {
    // Sets the fields one by one, so start and end stay as given, even reversed or not finite,
    // unlike the constructor, which raises end to start.
    CutSuggestion s;
    s.kind = kind;
    s.start = start;
    s.end = end;
    s.label = "x";
    return s;
}

} // namespace

TEST(TightenApprovals, CarriesOnlyTheSameKindOverlappingMoreThanHalfTheShorter) {
    struct Case {
        const char* name;
        CutSuggestion old, fresh;
        bool carried;
    };
    // A pair is carried when the kind matches and the overlap is more than half the shorter
    // length. In the first case both last 2 s and overlap 1.5 > 1; in the second the overlap is
    // exactly 1 and fails; the infinite old one covers the 1 s fresh one, and 1 > 0.5.
    const Case cases[] = {
        {"shifted, overlap 1.5 of 2", cut(Kind::pause, 0.5, 2.5), cut(Kind::pause, 1, 3), true},
        {"shifted, overlap exactly half", cut(Kind::pause, 0.5, 2.5), cut(Kind::pause, 1.5, 3.5), false},
        {"shrunk below half its length, inside", cut(Kind::pause, 0.5, 2.5), cut(Kind::pause, 1.75, 2.5),
         true},
        {"grown, new one contains the old", cut(Kind::pause, 1, 1.5), cut(Kind::pause, 0, 4), true},
        {"another kind at the same place", cut(Kind::filler, 1, 2), cut(Kind::repeated, 1, 2), false},
        {"only touching", cut(Kind::filler, 1, 2), cut(Kind::filler, 2, 3), false},
        {"both empty at one time", cut(Kind::filler, 1, 1), cut(Kind::filler, 1, 1), false},
        {"a not-a-number start", cut(Kind::filler, notANumber, 2), cut(Kind::filler, 1, 2), false},
        {"an infinite old one", cut(Kind::pause, -inf, inf), cut(Kind::pause, 1, 2), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Tighten::carries(c.old, c.fresh), c.carried) << c.name;
        // Both lists hold one element; carried returns fresh ids only for approved old ones, so an
        // empty set or an id naming no old suggestion gives nothing.
        const Tighten::ApprovalCarrier carrier(std::span(&c.old, 1), std::span(&c.fresh, 1));
        EXPECT_EQ(carrier.carried({c.old.id()}).size(), c.carried ? 1u : 0u) << c.name;
        EXPECT_TRUE(carrier.carried({}).empty()) << c.name;
        EXPECT_TRUE(carrier.carried({"pause-99999"}).empty()) << c.name;
    }
}

// The sweep gives what the plain comparison of every pair gives, also on lists with overlapping,
// nested, empty, reversed and not-finite suggestions. Times are multiples of 0.25, exact in binary, so
// the exactly-half cases come up often.
TEST(TightenApprovals, TheSweepAgreesWithThePlainComparison) {
    std::mt19937 random(7);
    // Starts are whole quarters from 0 to 20 s and lengths from 0 to 3 s.
    auto quarter = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random) * 0.25; };
    auto list = [&](int count, bool odd) {
        std::vector<CutSuggestion> out;
        for (int i = 0; i < count; ++i) {
            const Kind kind = static_cast<Kind>(std::uniform_int_distribution<int>(0, 2)(random));
            double start = quarter(80), end = start + quarter(12);
            // In odd rounds, every 17th entry gets NaN or an infinity in its end, or in its start
            // when i is a multiple of 34, and every 23rd entry has start and end swapped.
            if (odd && i % 17 == 0)
                (i % 34 ? end : start) = (i % 3 == 0 ? notANumber : i % 3 == 1 ? inf : -inf);
            if (odd && i % 23 == 0) std::swap(start, end);
            out.push_back(cut(kind, start, end));
        }
        return out;
    };
    for (int round = 0; round < 300; ++round) {
        const bool odd = round % 3 == 0;
        const auto old = list(std::uniform_int_distribution<int>(0, 40)(random), odd);
        const auto fresh = list(std::uniform_int_distribution<int>(0, 40)(random), odd);
        std::set<std::string> approved;
        for (const auto& s : old)
            if (random() % 2) approved.insert(s.id());
        approved.insert("filler-123456789"); // names nothing
        const Tighten::ApprovalCarrier carrier(old, fresh);
        ASSERT_EQ(carrier.carried(approved), carriedPlainly(approved, old, fresh)) << "round " << round;
    }
}
