// ctest: threading
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "delivery/net/BodyBufferPool.h"

using Vel::BodyBufferPool;

// Three blocks of 1000, 5000 and 1048576 bytes go back to the pool, and each row of the table then
// asks for one. A row that is handed a kept block keeps holding it in `held`, so the next row
// chooses among the blocks still left.
TEST(BodyBufferPool, AReleasedBlockIsTakenAgainByTheClosestFittingRequest) {
    // The two limits are the number of blocks kept and the bytes kept, as the bounds test below
    // shows. At 8 MiB (8388608 bytes), all three released blocks fit, since they total 1054576.
    BodyBufferPool pool(4, 8u << 20);
    auto small = pool.Take(1000);
    auto middle = pool.Take(5000);
    auto large = pool.Take(1u << 20);
    EXPECT_EQ(small->GetCapacity(), 1000u);
    const auto* smallBlock = small->GetData();
    const auto* middleBlock = middle->GetData();
    const auto* largeBlock = large->GetData();
    small.reset();
    middle.reset();
    large.reset();
    // Releasing a stream returns its block to the pool instead of freeing it, so both the count
    // and the byte total grow.
    EXPECT_EQ(pool.GetKeptCount(), 3u);
    EXPECT_EQ(pool.GetKeptBytes(), 1000u + 5000u + (1u << 20));

    struct Case {
        std::uint32_t want;
        const std::uint8_t* block;  // null: a new block
    };
    // Each taken block stays out, so later rows see the pool without it.
    const Case cases[] = {
        {900, smallBlock},                         // the smallest that fits
        {900, middleBlock},                        // the next, still within the allowance
        {8u << 10, nullptr},                       // only the 1 MiB block is left: far too large for 8 KiB
        {600u << 10, largeBlock}, {100, nullptr},  // nothing left
    };
    std::vector<std::shared_ptr<VelMemoryStream>> held;
    // The traces walk through the best fit. 900 takes the 1000-byte block. The next 900 takes the
    // 5000-byte block. 8192 finds only the 1048576-byte block and gets a new block. 614400 takes
    // the 1048576-byte block. 100 gets a new block.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        held.push_back(pool.Take(c.want));
        EXPECT_GE(held.back()->GetCapacity(), c.want);
        if (c.block)
            EXPECT_EQ(held.back()->GetData(), c.block);
        else
            EXPECT_EQ(held.back()->GetCapacity(), c.want) << "a new block of just the size asked for";
    }
    // Blocks made new for a request are never counted as kept while they are held, so taking every
    // kept block brings both totals back to zero.
    EXPECT_EQ(pool.GetKeptCount(), 0u);
    EXPECT_EQ(pool.GetKeptBytes(), 0u);
}

// The first stream leaves behind data, a flag and a failed state. The test checks that all of
// these are cleared when the block is handed out again.
TEST(BodyBufferPool, AKeptBlockComesBackAsAnEmptyGoodStream) {
    BodyBufferPool pool(2, 1u << 20);
    auto stream = pool.Take(64);
    stream->Write("some bytes", 10);
    stream->SetFlags(VelMemoryStream::kLimitElementCounts);
    stream->Seek(100);  // fails the stream
    ASSERT_FALSE(stream->IsGood());
    stream.reset();

    // The same size of 64 gets the kept block back.
    stream = pool.Take(64);
    EXPECT_EQ(stream->GetSize(), 0u);
    EXPECT_EQ(stream->GetPosition(), 0u);
    EXPECT_TRUE(stream->IsGood());
    EXPECT_FALSE(stream->HasFlags(VelMemoryStream::kLimitElementCounts | VelMemoryStream::kThrowOnFailure));
    // The stream still owns the reused block, so freeing it stays with the stream or the pool.
    EXPECT_TRUE(stream->HasFlags(VelMemoryStream::kOwnsBlock));
    stream->Write("0123456789", 10);
    EXPECT_EQ(stream->GetSize(), 10u);
}

// The first pool is bounded by count: three 1000-byte blocks come back, and only two are kept. The
// second pool is bounded by bytes: 2500 admits two 1000-byte blocks (2000), not a third (3000),
// and never the 4000-byte block.
TEST(BodyBufferPool, ThePoolKeepsNoMoreThanItsCountAndItsBytes) {
    {
        BodyBufferPool pool(2, 1u << 20);
        std::vector<std::shared_ptr<VelMemoryStream>> held;
        for (int i = 0; i < 3; ++i) held.push_back(pool.Take(1000));
        held.clear();
        EXPECT_EQ(pool.GetKeptCount(), 2u);
        EXPECT_EQ(pool.GetKeptBytes(), 2000u);
    }
    {
        BodyBufferPool pool(8, 2500);
        std::vector<std::shared_ptr<VelMemoryStream>> held;
        for (int i = 0; i < 3; ++i) held.push_back(pool.Take(1000));
        held.push_back(pool.Take(4000));  // larger than the whole budget
        held.clear();
        EXPECT_EQ(pool.GetKeptCount(), 2u);
        EXPECT_EQ(pool.GetKeptBytes(), 2000u);

        // Lowering the limits drops blocks at once. The count of 1 leaves a single 1000-byte
        // block, and the byte limit of 500 is smaller than that block, so nothing stays.
        pool.SetLimits(1, 2500);
        EXPECT_EQ(pool.GetKeptCount(), 1u) << "tighter bounds free the blocks beyond them";
        pool.SetLimits(8, 500);
        EXPECT_EQ(pool.GetKeptCount(), 0u);
        pool.SetLimits(8, 1u << 20);
        // A 10-byte block is kept. Take(0) gives a stream without a block, so releasing it leaves
        // the count at 1.
        pool.Take(10).reset();
        pool.Take(0).reset();  // no block: nothing to keep
        EXPECT_EQ(pool.GetKeptCount(), 1u);
        pool.Clear();
        EXPECT_EQ(pool.GetKeptCount(), 0u);
        EXPECT_EQ(pool.GetKeptBytes(), 0u);
    }
}

// The stream is released after the pool is gone, and the pool is destroyed while one block is
// still kept, so both the late release and the pool's teardown run.
TEST(BodyBufferPool, AStreamMayOutliveItsPool) {
    std::shared_ptr<VelMemoryStream> stream;
    {
        BodyBufferPool pool(2, 1u << 20);
        stream = pool.Take(100);
        pool.Take(100).reset();
    }
    stream->Write("x", 1);
    stream.reset();  // the sanitizers see any use after free or leak
}

// Six threads each run 300 rounds of two takes, and both streams are released at the end of every
// round. The count limit is changed on rounds 0, 50, …, 250 to 2, 4, 3, 2, 4, 3 in turn, so
// releases race against shrinking and growing bounds.
TEST(BodyBufferPool, ThreadsTakingAndReleasingStayWithinTheBounds) {
    BodyBufferPool pool(4, 64u << 10);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&pool, t] {
            for (int i = 0; i < 300; ++i) {
                // `(t + i) % 5` gives sizes from 1000 to 5000, and the second take asks for half
                // plus one, from 501 to 2501.
                const auto size = static_cast<std::uint32_t>(1000 + 1000 * ((t + i) % 5));
                auto a = pool.Take(size);
                a->Write(&i, sizeof i);
                auto b = pool.Take(size / 2 + 1);
                b->Write(&t, sizeof t);
                if (i % 50 == 0) pool.SetLimits(static_cast<std::size_t>(2 + i % 3), 64u << 10);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Threads can finish in any order, so the limits are set once more before the bounds are
    // checked. At least one released block must have stayed.
    pool.SetLimits(4, 64u << 10);
    EXPECT_LE(pool.GetKeptCount(), 4u);
    EXPECT_LE(pool.GetKeptBytes(), 64u << 10);
    EXPECT_GT(pool.GetKeptCount(), 0u);
}
