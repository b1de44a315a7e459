// What the program keeps sealed on disk, the scanner's outbox key and the signer's session id, under
// the real Linux protection: when it cannot be opened, the operator's message names no Windows user,
// and the trace says why (the key file missing, open to others, the secret sealed under another key
// or on a machine with another id).

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/posix/user_data_protection_posix.hpp"
#include "scanner/store.hpp"
#include "signer/session_file.hpp"
#include "fakes/temp_dir.hpp"
#include "support/signer_rig.hpp"
#include "trace/trace.hpp"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kMachine = "3d1219c7c4c5404aaa1f6d2a48adfda4";
constexpr std::string_view kOtherMachine = "8f0c2b7e8d3a4c1f9e6b2a7d4c8e1f03";
constexpr std::string_view kUser = "1000";

// Switches the trace log to memory for one scope.
class TraceToMemory {
 public:
  TraceToMemory() { set_trace_sink(trace_); }
  ~TraceToMemory() { set_trace_sink(nullptr); }
  TraceToMemory(const TraceToMemory&) = delete;
  TraceToMemory& operator=(const TraceToMemory&) = delete;
  [[nodiscard]] const testing::CapturedTrace& operator*() const { return *trace_; }
  [[nodiscard]] const testing::CapturedTrace* operator->() const { return trace_.get(); }

 private:
  std::shared_ptr<testing::CapturedTrace> trace_ = std::make_shared<testing::CapturedTrace>();
};

struct Case {
  std::string name;
  // Spoils the sealing key file after the secret was sealed; none: the opener differs instead.
  std::function<void(const fs::path& key)> spoil;
  std::string_view opener_key;  // the opener's key file, relative to the case's folder
  std::string_view opener_machine;
  std::string_view reason;  // what the trace line says after the secret's own words
};

const Case kCases[] = {
    {"the key file is missing", [](const fs::path& key) { fs::remove(key); }, "orvik/protect.key",
     kMachine, "protect.key is missing"},
    {"the key file is open to others",
     [](const fs::path& key) { fs::permissions(key, fs::perms(0644), fs::perm_options::replace); },
     "orvik/protect.key", kMachine, "is refused: its permissions 0644 let the group or others in"},
    {"sealed under another key", {}, "elsewhere/protect.key", kMachine,
     "sealed under another protection key"},
    {"sealed on another machine", {}, "orvik/protect.key", kOtherMachine,
     "sealed on another machine"},
};

// A secret's sealing (the key file orvik/protect.key, this machine) and its opener as a case has
// them, in a folder of their own.
struct Sealing {
  explicit Sealing(const Case& c)
      : sealer(platform::make_user_data_protection(key, std::string(kMachine), std::string(kUser))),
        opener(platform::make_user_data_protection(dir / c.opener_key,
                                                   std::string(c.opener_machine),
                                                   std::string(kUser))) {
    // An opener with a key file of its own has it made before it opens anything.
    if (dir / c.opener_key != key) {
      EXPECT_TRUE(opener->protect({}, "").has_value());
    }
  }

  TempDir dir;
  fs::path key = dir / "orvik" / "protect.key";
  std::unique_ptr<platform::UserDataProtection> sealer;
  std::unique_ptr<platform::UserDataProtection> opener;
};

// Whether one trace line holds both texts.
bool traced(const testing::CapturedTrace& trace, std::string_view first, std::string_view second) {
  for (const std::string& line : trace.lines()) {
    const auto at = line.find(first);
    if (at != std::string::npos && line.find(second, at) != std::string::npos) return true;
  }
  return false;
}

TEST(SealedSecretsTest, AnOutboxKeyThatDoesNotOpenNamesNoWindowsUserAndIsTracedWithItsReason) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Sealing sealing(c);
    ASSERT_TRUE(scanner::init_store(sealing.dir / "scanner", *sealing.sealer).has_value());
    if (c.spoil) c.spoil(sealing.key);

    const TraceToMemory trace;
    const auto loaded =
        scanner::load_outbox_key(sealing.dir / "scanner" / "scanner.sqlite", *sealing.opener);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, "Ключ буфера сканера недоступен этому пользователю.");
    EXPECT_TRUE(traced(*trace, "scanner: the outbox key cannot be opened: ", c.reason))
        << ::testing::PrintToString(trace->lines());
  }
}

TEST(SealedSecretsTest, ASignerSessionThatDoesNotOpenIsTracedWithItsReason) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Sealing sealing(c);
    const fs::path file = sealing.dir / "signer.session";
    ASSERT_TRUE(signer::store_signer_session(file, "session-1", *sealing.sealer));
    ASSERT_EQ(signer::load_signer_session(file, *sealing.sealer), "session-1");
    if (c.spoil) c.spoil(sealing.key);

    const TraceToMemory trace;
    EXPECT_EQ(signer::load_signer_session(file, *sealing.opener), "");
    EXPECT_TRUE(traced(*trace, "signer: the stored session cannot be opened: ",
                       c.reason))
        << ::testing::PrintToString(trace->lines());
  }
}

}  // namespace
}  // namespace orvik
