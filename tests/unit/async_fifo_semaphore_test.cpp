// The FIFO semaphore hands its permits out in the order asked, never more at once than it
// has; the latch lets waiters go once it is set, and later waiters at once.
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/async/fifo_semaphore.hpp"
#include "core/async/task.hpp"
#include "tests/support/test_runtime.hpp"

namespace {

namespace as = wallpaper_core::async;
using namespace std::chrono_literals;

struct Trace {
    std::mutex mutex;
    std::vector<int> order;  // guarded by mutex
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
};

// Holds its permit until the test lets it go, so each grant is the only thing that can
// happen next and the recorded order is the grant order, whatever the threads do.
as::Task<void> hold(as::FifoSemaphore& sem, Trace& t, as::AsyncLatch& release, int n) {
    auto permit = co_await sem.acquire();
    {
        std::lock_guard lock(t.mutex);
        t.order.push_back(n);
    }
    int now = ++t.inside;
    int seen = t.most.load();
    while (now > seen && !t.most.compare_exchange_weak(seen, now)) {
    }
    co_await release.wait();
    --t.inside;
    ++t.done;
}

bool eventually_free(const as::FifoSemaphore& sem) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (sem.available() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return sem.available() == 1 && sem.waiting() == 0;
}

TEST(FifoSemaphore, PermitsGoInTheOrderAskedAndNeverMoreThanTwoAtOnce) {
    tw_test::TestRuntime rt;
    as::FifoSemaphore sem(2);
    Trace t;
    std::array<as::AsyncLatch, 6> release;
    // A failed check returns early: let every task finish before the latches and trace go.
    struct LetAllGo {
        std::array<as::AsyncLatch, 6>& latches;
        Trace& trace;
        ~LetAllGo() {
            for (auto& l : latches) l.set();
            auto until = std::chrono::steady_clock::now() + 10s;
            while (trace.done.load() < 6 && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(5ms);
        }
    } let_all_go{release, t};
    auto order = [&t] {
        std::lock_guard lock(t.mutex);
        return t.order;
    };
    auto settled = [&](std::size_t granted, int inside) {
        auto until = std::chrono::steady_clock::now() + 5s;
        while ((order().size() != granted || t.inside.load() != inside) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        return order().size() == granted && t.inside.load() == inside;
    };
    // Each task asks only after the one before is queued, so the asking order is known.
    for (int i = 0; i < 6; ++i) {
        as::spawn_task(rt.executor(), hold(sem, t, release[i], i));
        auto until = std::chrono::steady_clock::now() + 5s;
        while (sem.waiting() + static_cast<std::size_t>(t.inside.load() + t.done.load()) < static_cast<std::size_t>(i + 1) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
    }
    ASSERT_TRUE(settled(2, 2));
    EXPECT_EQ(sem.waiting(), 4u);
    // Each release lets exactly the next one in line through.
    for (int k = 0; k < 4; ++k) {
        release[k].set();
        ASSERT_TRUE(settled(static_cast<std::size_t>(k) + 3, 2)) << "after releasing " << k;
    }
    release[4].set();
    release[5].set();
    auto until = std::chrono::steady_clock::now() + 10s;
    while (t.done.load() < 6 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(t.done.load(), 6);
    EXPECT_EQ(order(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(t.most.load(), 2);
    EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncLatch, WaitersGoOnceItIsSet) {
    tw_test::TestRuntime rt;
    as::AsyncLatch latch;
    std::atomic<int> passed{0};
    auto waiter = [](as::AsyncLatch& l, std::atomic<int>& p) -> as::Task<void> {
        co_await l.wait();
        ++p;
    };
    for (int i = 0; i < 3; ++i) as::spawn_task(rt.executor(), waiter(latch, passed));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(passed.load(), 0);
    latch.set();
    auto until = std::chrono::steady_clock::now() + 5s;
    while (passed.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(passed.load(), 3);
    rt.run(waiter(latch, passed));  // after the set: at once
    EXPECT_EQ(passed.load(), 4);
    EXPECT_TRUE(latch.is_set());
}

}  // namespace

namespace {

TEST(FifoSemaphore, ReservationsKeepTheOrderOfReservingAndGiveBackWhatIsDropped) {
    tw_test::TestRuntime rt;
    as::FifoSemaphore sem(1);
    Trace t;
    auto take = [](as::FifoSemaphore& s, as::FifoSemaphore::Reservation r, Trace& t, int n) -> as::Task<void> {
        auto permit = co_await s.acquire(std::move(r));
        {
            std::lock_guard lock(t.mutex);
            t.order.push_back(n);
        }
        co_await as::sleep_for(5ms);
        ++t.done;
    };
    std::vector<as::FifoSemaphore::Reservation> turns;
    for (int i = 0; i < 5; ++i) turns.push_back(sem.reserve(rt.executor()));
    { auto dropped = sem.reserve(rt.executor()); }  // gives its place back
    // Started in reverse: the permits still follow the reserving order.
    for (int i = 4; i >= 0; --i) as::spawn_task(rt.executor(), take(sem, std::move(turns[i]), t, i));
    auto until = std::chrono::steady_clock::now() + 10s;
    while (t.done.load() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(t.done.load(), 5);
    EXPECT_EQ(t.order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(eventually_free(sem));
}

}  // namespace
