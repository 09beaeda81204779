/*
 * Runs SysUnfairLock through its holding states, through contention and through misuse. The first
 * test checks what tryLock returns and who counts as owner, the second has several threads
 * increment one counter under the lock, and the last expects an abort with a given message. Every
 * case builds its own lock, so no state carries over between them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/system/lock.h"

namespace {

TEST(SysUnfairLock, TryLockFailsWhileHeldByAnyThread)
{
    struct Case {
        const char* name;
        bool holdOnOtherThread;
        bool holdHere;
        bool expect;
    };
    const std::vector<Case> cases = {
        {"free", false, false, true},
        {"held by another thread", true, false, false},
        {"held by this thread", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SysUnfairLock lock;
        // Two-way handshake: tryLock runs only after held shows that the holder owns the lock, and
        // the holder keeps it until letGo is set.
        std::atomic<bool> held{false}, letGo{false};
        std::thread holder;
        if (c.holdOnOtherThread) {
            holder = std::thread([&] {
                lock.lock();
                held = true;
                while (!letGo) std::this_thread::yield();
                lock.unlock();
            });
            while (!held) std::this_thread::yield();
        }
        if (c.holdHere) lock.lock();

        bool got = lock.tryLock();
        EXPECT_EQ(got, c.expect);
        if (got) {
            EXPECT_TRUE(lock.isLockedByCurrentThread());
            lock.unlock();
        }
        if (c.holdHere) {
            EXPECT_TRUE(lock.isLockedByCurrentThread());
            lock.unlock();
        }
        letGo = true;
        // Joining ensures the holder has unlocked before the lock is tried again below.
        if (holder.joinable()) holder.join();
        EXPECT_FALSE(lock.isLockedByCurrentThread());
        // Free again afterwards.
        ASSERT_TRUE(lock.tryLock());
        lock.unlock();
    }
}

TEST(SysUnfairLock, ExcludesOtherThreadsAndTracksOwner)
{
    SysUnfairLock lock;
    // Not atomic, so only the lock protects it; a lost increment would leave the total below
    // 20000.
    long counter = 0;
    std::atomic<int> ownerMismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                SysUnfairLockGuard g(lock);
                lock.assertOwner();
                if (!lock.isLockedByCurrentThread()) ++ownerMismatches;
                ++counter;
            }
            // The guard ended with the loop body, so this thread must not count as owner, even if
            // another holds the lock now.
            if (lock.isLockedByCurrentThread()) ++ownerMismatches;
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(counter, 4 * 5000);
    EXPECT_EQ(ownerMismatches.load(), 0);
}

TEST(SysUnfairLockDeathTest, MisuseAbortsWithAMessage)
{
    // This style re-executes the test binary for each death test instead of only forking, which
    // suits a case that starts a thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> run;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"assertOwner on a free lock", [] { SysUnfairLock l; l.assertOwner(); }, "not owned by the calling thread"},
        {"assertOwner while another thread holds it",
         [] {
             SysUnfairLock l;
             // The thread ends without unlocking, so the lock is still held, but not by the
             // caller.
             std::thread([&] { l.lock(); }).join();
             l.assertOwner();
         },
         "not owned by the calling thread"},
        {"recursive lock", [] { SysUnfairLock l; l.lock(); l.lock(); }, "recursive lock"},
        {"unlock without holding", [] { SysUnfairLock l; l.unlock(); }, "unlock of a lock not held"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.run(), c.message);
    }
}

}  // namespace
