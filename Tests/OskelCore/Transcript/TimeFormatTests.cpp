/*
 * Checks three ways of turning a count of seconds into text. The clock form shows minutes and
 * seconds and adds an hours field from 3600 s on. The precise form adds hundredths, truncated
 * rather than rounded. The spoken form rounds to whole seconds and shows hours with minutes, or
 * minutes with seconds, leaving out zero parts. Negative, NaN and infinite inputs come out as each
 * form's zero text.
 */
#include "TestValues.hpp"
#include "Transcript/TimeFormat.hpp"

#include <gtest/gtest.h>
#include <limits>

using namespace oskel;

namespace {
using oskel::test::inf;
using oskel::test::notANumber;
// One input and its exact expected text, shared by all three tables.
struct Row {
    double seconds;
    const char* text;
};
} // namespace

// Seconds are floored, so 59.999 still reads 0:59, and 1e30 gives one fixed, finite hour count
// rather than an empty or garbled string.
TEST(TimeFormat, ClockShowsMinutesAndSecondsThenHours) {
    const Row rows[] = {
        {0, "0:00"},          {59.9, "0:59"},        {59.999, "0:59"},  {60, "1:00"},
        {605.2, "10:05"},     {3599.99, "59:59"},    {3600, "1:00:00"}, {3725, "1:02:05"},
        {36000, "10:00:00"},  {360000, "100:00:00"}, {-5, "0:00"},      {-0.5, "0:00"},
        {notANumber, "0:00"}, {inf, "0:00"},         {-inf, "0:00"},    {1e30, "2562047788015215:30:07"}};
    for (const auto& row : rows)
        EXPECT_EQ(TimeFormat::clock(row.seconds), row.text) << row.seconds;
}

// 1.234 gives .23 and 59.999 gives .99, so hundredths are cut off and never carried into the next
// second.
TEST(TimeFormat, PreciseShowsHundredthsRoundedDown) {
    const Row rows[] = {{0, "00:00.00"},          {0.29, "00:00.29"},      {1.234, "00:01.23"},
                        {59.999, "00:59.99"},     {65.5, "01:05.50"},      {3599.999, "59:59.99"},
                        {3600, "1:00:00.00"},     {3725.07, "1:02:05.07"}, {-1, "00:00.00"},
                        {notANumber, "00:00.00"}, {inf, "00:00.00"}};
    for (const auto& row : rows)
        EXPECT_EQ(TimeFormat::precise(row.seconds), row.text) << row.seconds;
    // For 1e300 the only requirement is that some text comes out; its exact value is not pinned
    // down.
    EXPECT_FALSE(TimeFormat::precise(1e300).empty()); // held, not undefined
}

// 0.5 rounds up to 1 sec, and 59.5 rounds to 60, which then reads 1 min. Once hours appear,
// seconds are dropped: 3659 reads 1 hr and 3660 reads 1 hr 1 min.
TEST(TimeFormat, SpokenRoundsToWholeSecondsAndDropsSmallerUnits) {
    const Row rows[] = {{0, "0 sec"},    {0.4, "0 sec"},    {0.5, "1 sec"},       {59.4, "59 sec"},
                        {59.5, "1 min"}, {59.999, "1 min"}, {120, "2 min"},       {125, "2 min 5 sec"},
                        {3600, "1 hr"},  {3659, "1 hr"},    {3660, "1 hr 1 min"}, {7322, "2 hr 2 min"},
                        {-3, "0 sec"},   {-0.4, "0 sec"},   {inf, "0 sec"},       {notANumber, "0 sec"}};
    for (const auto& row : rows)
        EXPECT_EQ(TimeFormat::spoken(row.seconds), row.text) << row.seconds;
}
