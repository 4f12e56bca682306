#include "common/process/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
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
    std::vector<Pipeline<int>::Drain> drains{
        [&](int& v) { seen_a.push_back(v); return true; },
        [&](int& v) { seen_b.push_back(v); return true; },
    };
    Pipeline<int> pipeline(slots, std::move(drains));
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

}  // namespace
