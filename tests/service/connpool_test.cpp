// TVLConnPool on its own, with real databases: waiting is first come first served and ends
// with the pool's own message, idle connections close, a failed connect is not repeated at once,
// a lost connection is replaced, and a returned connection holds no transaction.
#include "service/connpool.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"

#include "tests/support/servers.h"
#include "tests/support/service.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::TTempDir;

TVLDBParam SQLiteParam(const TTempDir& ADir, std::int32_t ASize) {
  test::WriteAll(ADir / "pool.db", "");  // the provider opens existing files only
  TVLDBParam p;
  p.ConnectionID = "POOL";
  p.ProviderName = "SQLite";
  p.Database = (ADir / "pool.db").string();
  p.PoolSize = ASize;
  return p;
}

// Waits for ACondition, up to 20 s.
template <typename F>
bool WaitFor(F ACondition) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// With one connection lent, three borrowers that queued one after the other get it in their
// order, each after the one before gave it back.
TEST(ConnPool, WaitersAreServedFirstComeFirstServed) {
  TTempDir dir;
  TVLPoolSettings s;
  s.Wait = 30s;
  TVLConnPool pool(0, SQLiteParam(dir, 1), s, nullptr);
  TVLPooledConn first = pool.Borrow();
  ASSERT_TRUE(first.DB && first.DB->GetConnected());
  EXPECT_EQ(pool.InUse(), 1);

  std::mutex lock;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      TVLPooledConn c = pool.Borrow();
      {
        std::lock_guard g(lock);
        order.push_back(i);
      }
      std::this_thread::sleep_for(10ms);
      pool.Return(std::move(c), true, false);
    });
    // Queued before the next one starts.
    ASSERT_TRUE(WaitFor([&] { return pool.Waiting() == i + 1; }));
  }
  pool.Return(std::move(first), true, false);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(pool.Connects(), 1u);  // one connection served all four
  EXPECT_EQ(pool.Waiting(), 0);
  EXPECT_EQ(pool.InUse(), 0);
  EXPECT_EQ(pool.Idle(), 1);
}

// Whether the eventfd ASignal is signalled within AMs.
bool Fires(int ASignal, int AMs) {
  pollfd p{ASignal, POLLIN, 0};
  return ::poll(&p, 1, AMs) == 1;
}

// A wait without a thread (Enqueue, Collect, Finish, Dequeue), with the pool's one connection
// lent: each way the wait can end, told through the signal, and the queue shared with a thread
// that waits in Borrow, first come first served.
TEST(ConnPool, EnqueuedWaitsEndAsBorrowsDo) {
  TTempDir dir;
  TVLPoolSettings s;
  s.Wait = 400ms;
  TVLPoolSignal signal;
  ASSERT_TRUE(signal.Open());
  {
    // A count the pool did not note (a write of another pool that raced with the read of a new
    // wait) fires once; Collect reads it away and the wait goes on quietly.
    TVLConnPool pool(0, SQLiteParam(dir, 1), s, nullptr);
    TVLPooledConn held = pool.Borrow();
    ::eventfd_write(signal.Fd, 1);
    TVLPoolWait wait;
    ASSERT_TRUE(pool.Enqueue(wait, signal));
    ASSERT_TRUE(Fires(signal.Fd, 0));
    TVLPooledConn got;
    EXPECT_EQ(pool.Collect(wait, got), TVLPoolCollect::Waiting);
    EXPECT_FALSE(Fires(signal.Fd, 20));
    pool.Dequeue(wait);
    pool.Return(std::move(held), true, false);
  }
  enum class TEnd { Returned, TimedOut, Cancelled, Stopped, PlaceFreed, GoneAfterGrant };
  for (const TEnd end : {TEnd::Returned, TEnd::TimedOut, TEnd::Cancelled, TEnd::Stopped,
                         TEnd::PlaceFreed, TEnd::GoneAfterGrant}) {
    SCOPED_TRACE(static_cast<int>(end));
    TVLConnPool pool(0, SQLiteParam(dir, 1), s, nullptr);
    TVLPooledConn held = pool.Borrow();
    TVLPoolWait wait;
    ASSERT_TRUE(pool.Enqueue(wait, signal));
    EXPECT_EQ(pool.Waiting(), 1);
    TVLPooledConn got;
    // Nothing yet: no news, and Collect says to wait on.
    EXPECT_FALSE(Fires(signal.Fd, 20));
    switch (end) {
      case TEnd::Returned: {
        // A thread that queues after the enqueued wait comes second.
        std::atomic<bool> second{false};
        std::thread later([&] {
          TVLPooledConn c = pool.Borrow();
          second = true;
          pool.Return(std::move(c), true, false);
        });
        ASSERT_TRUE(WaitFor([&] { return pool.Waiting() == 2; }));
        pool.Return(std::move(held), true, false);
        ASSERT_TRUE(Fires(signal.Fd, 5000));
        ASSERT_EQ(pool.Collect(wait, got), TVLPoolCollect::Lent);
        ASSERT_TRUE(got.DB && got.DB->GetConnected());
        EXPECT_FALSE(second.load());
        pool.Return(std::move(got), true, false);
        later.join();
        EXPECT_TRUE(second.load());
        EXPECT_EQ(pool.Connects(), 1u);
        continue;
      }
      case TEnd::TimedOut:
        // The housekeeping's look signals the wait once its PoolWait has ended, not before.
        EXPECT_LE(pool.ExpireWaits(std::chrono::steady_clock::now()),
                  std::chrono::steady_clock::now() + s.Wait);
        EXPECT_FALSE(Fires(signal.Fd, 0));
        std::this_thread::sleep_for(s.Wait);
        EXPECT_EQ(pool.ExpireWaits(std::chrono::steady_clock::now()),
                  std::chrono::steady_clock::time_point::max());
        break;
      case TEnd::Cancelled:
        EXPECT_TRUE(pool.CancelWait(wait, "gone"));
        break;
      case TEnd::Stopped:
        pool.Close();
        break;
      case TEnd::PlaceFreed:
        pool.Abandon(std::move(held));  // its place goes to the waiter, which connects in it
        break;
      case TEnd::GoneAfterGrant: {
        pool.Return(std::move(held), true, false);
        ASSERT_TRUE(Fires(signal.Fd, 5000));
        // The request is gone before it took the connection: it is idle again for the next.
        pool.Dequeue(wait);
        EXPECT_EQ(pool.Idle(), 1);
        EXPECT_EQ(pool.Waiting(), 0);
        TVLPooledConn next;
        EXPECT_TRUE(pool.TryBorrow(next));
        pool.Return(std::move(next), true, false);
        EXPECT_EQ(pool.Connects(), 1u);
        continue;
      }
    }
    ASSERT_TRUE(Fires(signal.Fd, 5000));
    ASSERT_EQ(pool.Collect(wait, got), TVLPoolCollect::Worker);
    EXPECT_FALSE(got.DB);
    try {
      got = pool.Finish(wait);
      EXPECT_EQ(end, TEnd::PlaceFreed);
      ASSERT_TRUE(got.DB && got.DB->GetConnected());
      EXPECT_EQ(pool.Connects(), 2u);
      pool.Return(std::move(got), true, false);
    } catch (const EVLPoolWaitCancelled& e) {
      EXPECT_EQ(end, TEnd::Cancelled);
      EXPECT_STREQ(e.what(), "gone");
      EXPECT_EQ(pool.WaitsCancelled(), 1u);
    } catch (const TVLError& e) {
      if (end == TEnd::TimedOut) {
        EXPECT_EQ(e.ErrorNo(), kPoolTimeoutErrorNo) << e.what();
        EXPECT_EQ(pool.Timeouts(), 1u);
      } else {
        EXPECT_EQ(end, TEnd::Stopped) << e.what();
        EXPECT_NE(std::string(e.what()).find("stopping"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(pool.Waiting(), 0);
    if (held.DB) pool.Return(std::move(held), true, false);
    // A pool that does not queue (a connection idle, nobody waiting) leaves it to Borrow.
    if (end != TEnd::Stopped) {
      TVLPoolWait other;
      EXPECT_FALSE(pool.Enqueue(other, signal));
    }
  }
}

// A borrower that finds every connection lent waits PoolWait and gets the pool's message with
// its own error number; with PoolWait 0 it does not wait at all.
TEST(ConnPool, WaitEndsWithThePoolsMessage) {
  TTempDir dir;
  for (const auto wait : {0ms, 300ms}) {
    TVLPoolSettings s;
    s.Wait = wait;
    TVLConnPool pool(0, SQLiteParam(dir, 2), s, nullptr);
    TVLPooledConn a = pool.Borrow(), b = pool.Borrow();
    const auto start = std::chrono::steady_clock::now();
    try {
      pool.Borrow();
      ADD_FAILURE() << "borrowed a third connection from a pool of 2";
    } catch (const TVLError& e) {
      EXPECT_EQ(e.ErrorNo(), kPoolTimeoutErrorNo);
      EXPECT_NE(std::string(e.what()).find("No pooled database connection of \"POOL\" became free"),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("all 2 are busy"), std::string::npos) << e.what();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, wait);
    EXPECT_EQ(pool.Timeouts(), 1u);
    EXPECT_EQ(pool.Waiting(), 0);
    pool.Return(std::move(a), true, false);
    pool.Return(std::move(b), true, false);
    EXPECT_EQ(pool.Connects(), 2u);
  }
}

// Idle connections close after PoolIdle (the oldest first); a later borrow connects again.
TEST(ConnPool, IdleConnectionsClose) {
  TTempDir dir;
  TVLPoolSettings s;
  s.Idle = 1000ms;
  TVLConnPool pool(0, SQLiteParam(dir, 2), s, nullptr);
  TVLPooledConn a = pool.Borrow(), b = pool.Borrow();
  pool.Return(std::move(a), true, false);
  const auto now = std::chrono::steady_clock::now();
  pool.Return(std::move(b), true, false);
  EXPECT_EQ(pool.Idle(), 2);
  pool.CloseIdle(now + 500ms);
  EXPECT_EQ(pool.Idle(), 2);
  pool.CloseIdle(now + 5s);
  EXPECT_EQ(pool.Idle(), 0);
  TVLPooledConn c = pool.Borrow();
  EXPECT_TRUE(c.DB->GetConnected());
  EXPECT_EQ(pool.Connects(), 3u);
  pool.Return(std::move(c), true, false);
}

// A connect that fails is not repeated while the retry delay runs: a borrower whose own wait
// ends before the delay gets the same error at once, without a new attempt; one that can wait
// waits for the delay's end and then tries once. When the database is back, the pool connects.
TEST(ConnPool, FailedConnectIsNotRepeatedAtOnce) {
  TTempDir dir;
  TVLDBParam p = SQLiteParam(dir, 2);
  p.Database = (dir / "missing.db").string();
  TVLPoolSettings shortWait;
  shortWait.Wait = 50ms;
  shortWait.RetryMin = shortWait.RetryMax = 5000ms;
  TVLConnPool pool(0, p, shortWait, nullptr);
  std::string first;
  try {
    pool.Borrow();
  } catch (const TVLError& e) {
    first = e.what();
  }
  ASSERT_FALSE(first.empty());
  for (int i = 0; i < 5; ++i) {
    try {
      pool.Borrow();
      ADD_FAILURE() << "connected to a missing file";
    } catch (const TVLError& e) {
      EXPECT_EQ(std::string(e.what()), first);
    }
  }
  EXPECT_EQ(pool.ConnectFailures(), 1u);  // one attempt for six borrowers
  EXPECT_EQ(pool.InUse(), 0);

  TVLPoolSettings longWait;
  longWait.Wait = 30s;
  longWait.RetryMin = longWait.RetryMax = 300ms;
  TVLConnPool waiting(0, p, longWait, nullptr);
  EXPECT_THROW(waiting.Borrow(), TVLError);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(waiting.Borrow(), TVLError);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);  // waited for the delay
  EXPECT_EQ(waiting.ConnectFailures(), 2u);
  // The file appears: after the delay the pool connects.
  test::WriteAll(dir / "missing.db", "");
  waiting.Return(waiting.Borrow(), true, false);
  EXPECT_EQ(waiting.Connects(), 1u);
}

// PostgreSQL: a connection the server ends is found lost when its command fails, closed and
// replaced; a connection given back after an open transaction holds none when lent again.
TEST(ConnPool, LostConnectionIsReplacedAndTransactionsEnd) {
  VELMORA_REQUIRE_SERVER(test::PgPort(), "PostgreSQL server");
  TVLDBParam p = test::PgParam();
  p.ConnectionID = "PG";
  p.PoolSize = 2;
  TVLConnPool pool(0, p, TVLPoolSettings{}, nullptr);

  TVLPooledConn c = pool.Borrow();
  c.DB->BeginTransaction();
  c.DB->SetSQLText("SELECT 1");
  ASSERT_TRUE(c.DB->GetInTransaction());
  pool.Return(std::move(c), false, false);
  c = pool.Borrow();
  EXPECT_FALSE(c.DB->GetInTransaction());
  EXPECT_EQ(pool.Connects(), 1u);

  // The server ends the backend of the lent connection.
  std::string error;
  std::int32_t errorNo = 0;
  c.DB->SetSQLText("SELECT pg_backend_pid()");
  const std::string pid = c.DB->GetStrVal(error, errorNo);
  ASSERT_FALSE(pid.empty()) << error;
  std::unique_ptr<TVLDatabase> admin = CreateVLDatabase(test::PgParam());
  admin->Connect();
  admin->SetSQLText("SELECT pg_terminate_backend(" + pid + ")::text");
  EXPECT_EQ(admin->GetStrVal(error, errorNo), "true") << error;
  c.DB->SetSQLText("SELECT 1");
  EXPECT_TRUE(c.DB->GetStrVal(error, errorNo).empty());
  pool.Return(std::move(c), false, true);
  EXPECT_EQ(pool.Discarded(), 1u);
  EXPECT_EQ(pool.InUse() + pool.Idle(), 0);

  c = pool.Borrow();
  c.DB->SetSQLText("SELECT 'ok'");
  EXPECT_EQ(c.DB->GetStrVal(error, errorNo), "ok") << error;
  EXPECT_EQ(pool.Connects(), 2u);
  pool.Return(std::move(c), true, false);
}

// The pools of the service: one per connection index and database; the exposition shows each
// pool's series with both labels.
TEST(ConnPool, PoolsAndTheirSeries) {
  TTempDir dir;
  TVLPools pools;
  const TVLDBParam p = SQLiteParam(dir, 3);
  TVLDBParam other = p;
  other.Database = (dir / "other.db").string();
  const auto a = pools.PoolFor(0, p);
  EXPECT_EQ(pools.PoolFor(0, p), a);
  EXPECT_NE(pools.PoolFor(0, other), a);
  EXPECT_NE(pools.PoolFor(1, p), a);
  a->Return(a->Borrow(), true, false);
  std::string text;
  pools.Render(text);
  const std::string labels = "conn_id=\"POOL\",database=\"" + EscapeLabelValue(p.Database) + "\"";
  for (const std::string& line :
       {"velmora3_pool_size{" + labels + "} 3", "velmora3_pool_in_use{" + labels + "} 0",
        "velmora3_pool_idle{" + labels + "} 1", "velmora3_pool_waiting{" + labels + "} 0",
        "velmora3_pool_connects_total{" + labels + "} 1",
        "velmora3_pool_timeouts_total{" + labels + "} 0",
        "velmora3_pool_wait_seconds_count{" + labels + "} 1"})
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  pools.Stop();
  EXPECT_EQ(a->Idle(), 0);
  EXPECT_THROW(a->Borrow(), TVLError);
}

}  // namespace
}  // namespace velmora
