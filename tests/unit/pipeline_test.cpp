#include "common/process/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace {

// The ring's rule, apart from any timing: a slot is handed out again only
// once every consumer has given it back.
TEST(PipelineTest, ASlotIsFilledAgainOnlyOnceEveryConsumerHasGivenItBack) {
    struct Case {
        std::size_t published, slowest, slots;
        bool room;
    };
    const Case cases[] = {
        {0, 0, 1, true},   {1, 0, 1, false}, {1, 1, 1, true},   {0, 0, 4, true},  {3, 0, 4, true},
        {4, 0, 4, false},  {4, 1, 4, true},  {9, 5, 4, false},  {9, 6, 4, true},  {5, 5, 4, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(process::ring_has_room(c.published, c.slowest, c.slots), c.room)
            << c.published << " published, " << c.slowest << " given back, " << c.slots << " slots";
}

// Every consumer sees every slot in order, with its contents as published,
// though the producer runs ahead of them by as much as the ring allows.
TEST(PipelineTest, EveryConsumerSeesEverySlotInOrder) {
    constexpr int kCount = 10000;
    std::vector<int> slots(3);
    std::vector<int> seen_a, seen_b;
    std::vector<process::Pipeline<int>::Drain> drains{
        [&](int& v) { seen_a.push_back(v); return true; },
        [&](int& v) { seen_b.push_back(v); return true; },
    };
    process::Pipeline<int> pipeline(slots, std::move(drains));
    for (int i = 0; i < kCount; ++i) {
        int* slot = pipeline.acquire();
        ASSERT_NE(slot, nullptr);
        *slot = i;
        pipeline.publish();
    }
    ASSERT_TRUE(pipeline.finish());
    std::vector<int> expected(kCount);
    for (int i = 0; i < kCount; ++i) expected[static_cast<std::size_t>(i)] = i;
    EXPECT_EQ(seen_a, expected);
    EXPECT_EQ(seen_b, expected);
}

// The reading side of a pipeline: a chunk read short is the last; a failed
// read, a refused fill or a stopped consumer ends it there, with what came
// before published and nothing after.
TEST(PipelineTest, FeedingEndsAtTheShortReadOrWhereAStepSaysSo) {
    using End = process::Fed::End;
    struct Case {
        const char* name;
        std::vector<long long> reads;  // in turn, chunks of 10
        int refuse_at, stop_at;        // the fill that refuses, the slot the consumer stops at (-1: none)
        End end;
        std::vector<long long> seen;   // what the consumer saw, in order
    };
    const Case cases[] = {
        {"three chunks, the last short", {10, 10, 3}, -1, -1, End::all, {10, 10, 3}},
        {"a chunk exactly full, then nothing", {10, 0}, -1, -1, End::all, {10, 0}},
        {"a read that fails", {10, -5}, -1, -1, End::unreadable, {10}},
        {"a fill that refuses", {10, 10, 10, 3}, 2, -1, End::refused, {10, 10}},
    };
    for (const auto& c : cases) {
        std::vector<long long> slots(3), seen;
        std::size_t read_count = 0, fills = 0;
        process::Fed fed;
        {
            process::Pipeline<long long> pipeline(slots, {[&](long long& v) {
                                                       seen.push_back(v);
                                                       return true;
                                                   }});
            fed = process::feed(
                pipeline, 10, [&](std::size_t) { return c.reads.at(read_count++); },
                [&](long long& slot, std::size_t got, bool) {
                    if (static_cast<int>(fills++) == c.refuse_at) return false;
                    slot = static_cast<long long>(got);
                    return true;
                });
            pipeline.finish();
        }
        EXPECT_EQ(fed.end, c.end) << c.name;
        EXPECT_EQ(fed.error, c.end == End::unreadable ? 5 : 0) << c.name;
        EXPECT_EQ(seen, c.seen) << c.name;
    }
}

// A consumer that stops stops the reading, whatever is left to read.
TEST(PipelineTest, FeedingStopsOnceAConsumerHasStopped) {
    std::vector<int> slots(3);
    std::size_t reads = 0;
    process::Pipeline<int> pipeline(slots, {[](int&) { return false; }});
    const auto fed = process::feed(
        pipeline, 10, [&](std::size_t) { return ++reads < 1000000 ? 10LL : 0LL; },
        [](int&, std::size_t, bool) { return true; });
    EXPECT_EQ(fed.end, process::Fed::End::stopped) << "fed to the end past a stopped consumer";
    EXPECT_LT(reads, 1000000u);
    EXPECT_FALSE(pipeline.finish());
}

}  // namespace
