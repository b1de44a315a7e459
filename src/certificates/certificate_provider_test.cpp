/*
 * Tests CertificateProvider against a FakeCertificateStore whose inventory can be held and
 * released and whose calls are counted, and a ManualClock that moves only when a test advances it.
 * Holding the inventory keeps a refresh inside the store, so a test can see what callers get while
 * it runs. ReleaseOnExit releases the inventory before the provider's destructor waits, so a
 * failed expectation does not leave the test hanging. The key-status tests cover one shared
 * refresh, thumbprint normalisation, the freshness boundary, eviction, parallel refreshes, store
 * errors and remembered statuses; the signing tests cover size limits and what reaches the store.
 */
#include "certificates/certificate_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_certificate_store.hpp"

namespace orvik::certificates {
namespace {

using namespace std::chrono_literals;
using testing::FakeCertificateStore;

constexpr const char* kThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";

// A steady clock that moves only when a test moves it.
class ManualClock {
 public:
  // The offset is atomic because refresh threads read the clock while the test thread advances it.
  std::chrono::steady_clock::time_point now() const { return start_ + offset_.load(); }
  // The load and the store are two steps, not one atomic update; in these tests only the test
  // thread advances the clock.
  void advance(std::chrono::nanoseconds step) { offset_ = offset_.load() + step; }
  CertificateProvider::Clock function() {
    // The lambda captures this, so the clock must outlive the provider that calls it; each test
    // declares the clock before the provider.
    return [this] { return now(); };
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::nanoseconds> offset_{0ns};
};

// Lets a held inventory go before the provider waits for its refreshes, even when a test fails.
struct ReleaseOnExit {
  FakeCertificateStore& store;
  ~ReleaseOnExit() { store.release_inventory(); }
};

// One certificate with a key that is valid now, which key_status classifies as ready.
std::vector<platform::InventoryEntry> usable(const std::string& thumbprint) {
  return {{thumbprint, true, true}};
}

KeyStatus checking() { return {std::string(kStateChecking), std::string(kMessageChecking)}; }
KeyStatus ready() { return {std::string(kStateReady), ""}; }

// The first call starts a refresh and gets "checking". While the refresh is held in the store, a
// second call, and another 4 s later, also get "checking" without starting a second refresh. After
// release the status is ready, and the only inventory read ran on the named refresh thread.
TEST(CachedKeyStatusTest, FirstRequestsShareOneRefreshOnItsOwnThread) {
  FakeCertificateStore store;
  store.set_inventory(usable(kThumbprint));
  store.hold_inventory();
  ManualClock clock;
  CertificateProvider provider(store, clock.function());
  ReleaseOnExit release{store};

  EXPECT_EQ(provider.cached_key_status(kThumbprint), checking());
  store.wait_for_inventory_calls(1);
  EXPECT_EQ(provider.cached_key_status(kThumbprint), checking());
  clock.advance(4s);
  EXPECT_EQ(provider.cached_key_status(kThumbprint), checking());
  store.release_inventory();
  // The wait puts the ready status in the cache before the next call reads it.
  provider.wait_for_refreshes();

  EXPECT_EQ(provider.cached_key_status(kThumbprint), ready());
  provider.wait_for_refreshes();
  EXPECT_EQ(store.inventory_threads(), std::vector<std::string>{"orvik-certificate-inventory"});
}

TEST(CachedKeyStatusTest, ThumbprintIsComparedInNormalForm) {
  FakeCertificateStore store;
  store.set_inventory(usable(kThumbprint));
  ManualClock clock;
  CertificateProvider provider(store, clock.function());

  // The lower-case thumbprint with spaces normalises to kThumbprint, so the refresh's result is
  // found under the upper-case form and the store is read once.
  EXPECT_EQ(provider.cached_key_status("01234567 89abcdef 0123456789abcdef01234567"), checking());
  provider.wait_for_refreshes();
  EXPECT_EQ(provider.cached_key_status(kThumbprint), ready());
  provider.wait_for_refreshes();
  EXPECT_EQ(store.inventory_calls(), 1u);
}

// Each case caches ready, empties the store and advances the clock by the case's age. Below 5,000
// ms the cached ready is returned with no read. From 5,000 ms on, ready still comes back, but as a
// stale answer while a second read runs, and 1 ms later the new certificate_missing status shows.
TEST(CachedKeyStatusTest, FreshForFiveWholeSecondsThenServedStaleWhileRefreshing) {
  const struct {
    std::chrono::milliseconds age;
    bool fresh;
  } cases[] = {{0ms, true}, {1s, true}, {4999ms, true}, {5000ms, false}, {60s, false}};
  for (const auto& c : cases) {
    FakeCertificateStore store;
    store.set_inventory(usable(kThumbprint));
    ManualClock clock;
    CertificateProvider provider(store, clock.function());
    ReleaseOnExit release{store};
    (void)provider.cached_key_status(kThumbprint);
    provider.wait_for_refreshes();

    // The store changes; only a refresh can notice.
    store.set_inventory(std::vector<platform::InventoryEntry>{});
    store.hold_inventory();
    clock.advance(c.age);
    EXPECT_EQ(provider.cached_key_status(kThumbprint), ready()) << c.age.count() << " ms";
    // Only a stale answer starts a refresh, so only then is a second inventory call awaited before
    // the release.
    if (!c.fresh) store.wait_for_inventory_calls(2);
    store.release_inventory();
    provider.wait_for_refreshes();
    EXPECT_EQ(store.inventory_calls(), c.fresh ? 1u : 2u) << c.age.count() << " ms";
    // One more millisecond keeps the stale case's new status fresh when it is read back. In the
    // 4,999 ms case it makes the old status stale, and that status is still returned as ready.
    clock.advance(1ms);
    const KeyStatus after = provider.cached_key_status(kThumbprint);
    provider.wait_for_refreshes();
    EXPECT_EQ(after.key_state, c.fresh ? kStateReady : kStateCertificateMissing)
        << c.age.count() << " ms";
  }
}

// Nine thumbprints, each computed 1 ms after the one before, pass through a cache of eight, so the
// ninth refresh evicts the first. At 9 ms all the rest are under 5 s old: the eight newest answer
// ready with no read, and the first answers "checking" and costs a tenth read.
TEST(CachedKeyStatusTest, NinthThumbprintEvictsTheOldest) {
  FakeCertificateStore store;
  ManualClock clock;
  CertificateProvider provider(store, clock.function());
  std::vector<std::string> thumbprints;
  for (int i = 0; i < 9; ++i) {
    // Thirty-nine 'A's plus a digit from 1 to 9 give nine distinct thumbprints of 40 characters.
    thumbprints.push_back(std::string(39, 'A') + static_cast<char>('1' + i));
    store.set_inventory(usable(thumbprints.back()));
    EXPECT_EQ(provider.cached_key_status(thumbprints.back()), checking()) << i;
    provider.wait_for_refreshes();
    // Each refresh gets a later time than the one before, so the first thumbprint is the oldest
    // and the one evicted.
    clock.advance(1ms);
  }
  ASSERT_EQ(store.inventory_calls(), 9u);
  for (int i = 1; i < 9; ++i) {
    EXPECT_EQ(provider.cached_key_status(thumbprints[i]), ready()) << thumbprints[i];
  }
  EXPECT_EQ(store.inventory_calls(), 9u) << "the eight newest are fresh";
  EXPECT_EQ(provider.cached_key_status(thumbprints[0]), checking()) << "the oldest is gone";
  provider.wait_for_refreshes();
  EXPECT_EQ(store.inventory_calls(), 10u);
}

// With the inventory held, two calls can be counted before the release only if both refreshes are
// inside the store at the same time.
TEST(CachedKeyStatusTest, DifferentThumbprintsRefreshInParallel) {
  FakeCertificateStore store;
  store.hold_inventory();
  ManualClock clock;
  CertificateProvider provider(store, clock.function());
  ReleaseOnExit release{store};
  (void)provider.cached_key_status("AA");
  (void)provider.cached_key_status("BB");
  store.wait_for_inventory_calls(2);  // both are inside the store at once
  store.release_inventory();
  provider.wait_for_refreshes();
  EXPECT_EQ(store.inventory_calls(), 2u);
}

// A failed store read is cached as inventory_unavailable; the second call gets it as a fresh
// status, and the store is not read again.
TEST(CachedKeyStatusTest, UnreadableStoreIsCachedAsUnavailable) {
  FakeCertificateStore store;
  store.set_inventory(std::unexpected(platform::ComError{"Open: denied", 0x80070005, ""}));
  ManualClock clock;
  CertificateProvider provider(store, clock.function());
  (void)provider.cached_key_status(kThumbprint);
  provider.wait_for_refreshes();
  const KeyStatus status = provider.cached_key_status(kThumbprint);
  EXPECT_EQ(status.key_state, kStateInventoryUnavailable);
  EXPECT_EQ(status.key_message, kMessageInventoryUnavailable);
  provider.wait_for_refreshes();
  EXPECT_EQ(store.inventory_calls(), 1u);
}

// A remembered status is served under the normal form of its thumbprint. After clearing, the same
// thumbprint answers "checking" and reads the store once.
TEST(CachedKeyStatusTest, RememberedAndClearedStatuses) {
  FakeCertificateStore store;
  ManualClock clock;
  CertificateProvider provider(store, clock.function());
  const KeyStatus missing{std::string(kStateKeyMissing), "x"};
  provider.remember_key_status("ab", missing);
  EXPECT_EQ(provider.cached_key_status("AB"), missing);
  provider.clear_key_status_cache();
  EXPECT_EQ(provider.cached_key_status("AB"), checking());
  provider.wait_for_refreshes();
  EXPECT_EQ(store.inventory_calls(), 1u);
}

// Both sides of each size bound are checked, for binary and for text. Refused sizes get
// kBadDocumentSize and never open the store; accepted sizes open it once.
TEST(CertificateProviderTest, SizesOutsideTheLimitAreRefusedBeforeTheStoreIsOpened) {
  const struct {
    std::size_t size;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {10'000'000, true}, {10'000'001, false}};
  for (const auto& c : cases) {
    for (const bool text : {false, true}) {
      FakeCertificateStore store;
      CertificateProvider provider(store);
      const std::string data(c.size, 'x');
      const auto result =
          text ? provider.sign_text(data, kThumbprint, false)
               : provider.sign_binary(
                     {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, kThumbprint,
                     true);
      EXPECT_EQ(result.has_value(), c.accepted) << c.size << " bytes, text " << text;
      EXPECT_EQ(store.store_opens(), c.accepted ? 1u : 0u) << c.size << " bytes, text " << text;
      if (!c.accepted) {
        EXPECT_EQ(result.error(), (platform::ComError{std::string(platform::kBadDocumentSize)}))
            << c.size << " bytes";
      }
    }
  }
}

// Spaces are dropped and letters upper-cased before the store sees the thumbprint. The text is
// passed as its bytes, so six Cyrillic letters arrive as 12 UTF-8 bytes.
TEST(CertificateProviderTest, SigningPassesTheNormalThumbprintAndTheDocumentKind) {
  FakeCertificateStore store;
  CertificateProvider provider(store);
  const std::uint8_t byte = 7;
  ASSERT_TRUE(provider.sign_binary({&byte, 1}, " ab cd ", true).has_value());
  ASSERT_TRUE(provider.sign_text("привет", "ef", false).has_value());
  const auto calls = store.sign_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "binary");
  EXPECT_EQ(calls[0].thumbprint, "ABCD");
  EXPECT_TRUE(calls[0].detached);
  EXPECT_EQ(calls[1].kind, "text");
  EXPECT_EQ(calls[1].size, 12u);
  EXPECT_EQ(calls[1].thumbprint, "EF");
  EXPECT_FALSE(calls[1].detached);
}

}  // namespace
}  // namespace orvik::certificates
