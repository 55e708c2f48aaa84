/*
 * Tests the interface's chained errors, TaskProgress serialisation, Progress sending and
 * ChannelSlot publishing. A fake channel counts every send and refuses while `gone` is set.
 * Progress keeps its channel after a refused send. A ChannelSlot drops its channel after a refused
 * send or an unserialisable message, and sends nothing until filled again.
 */
#include "app/interface/channel.hpp"
#include "app/interface/error.hpp"
#include "app/interface/progress.hpp"

#include <gtest/gtest.h>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tovana::app {
namespace {

// A channel of the interface that records what arrived, and fails once told to.
class FakeChannel final : public Channel {
 public:
  // Counts refused sends too, so a test can tell a refused send from no attempt.
  bool send(const std::string& message) override {
    ++attempts;
    if (gone) return false;
    received.push_back(message);
    return true;
  }
  bool gone = false;
  int attempts = 0;
  std::vector<std::string> received;
};

struct Note {
  std::string text;
};
// Found by argument-dependent lookup, which lets ChannelSlot<Note> turn a Note into JSON.
void to_json(nlohmann::ordered_json& j, const Note& n) {
  j = {{"text", n.text}};
}

TEST(CommandError, DisplayJoinsTheChainWithColons) {
  EXPECT_EQ(Error("no project is open").display(), "no project is open");
  // Each context becomes an outer link, so display reads outermost first.
  auto e = Error("checksum mismatch").context("state file is damaged").context("failed to open");
  EXPECT_EQ(e.display(), "failed to open: state file is damaged: checksum mismatch");
  EXPECT_EQ(nlohmann::ordered_json(e).dump(),
            "\"failed to open: state file is damaged: checksum mismatch\"");
  struct ModuleError {
    std::string message;
  };
  tl::expected<int, ModuleError> failed = tl::make_unexpected(ModuleError{"blob 3 is missing"});
  // Error::wrap makes a function for map_error. The foreign error's message becomes the innermost
  // link.
  auto wrapped = failed.map_error(Error::wrap("failed to read the page"));
  EXPECT_EQ(wrapped.error().display(), "failed to read the page: blob 3 is missing");
}

TEST(TaskProgress, SerialisesItsFourKeysInOrder) {
  nlohmann::ordered_json j = TaskProgress("vol1.cbz", 3, 0, false);
  EXPECT_EQ(j.dump(), R"({"label":"vol1.cbz","done":3,"total":0,"writing":false})");
}

TEST(Progress, AFailedSendKeepsTheChannel) {
  auto channel = std::make_shared<FakeChannel>();
  Progress progress("out.pdf", channel);
  progress.set_total(2);
  channel->gone = true;
  // This send is refused, but the channel stays attached.
  progress.send(false);
  channel->gone = false;
  progress.set_done(2);
  progress.send(true);
  EXPECT_EQ(channel->attempts, 2);
  ASSERT_EQ(channel->received.size(), 1u);
  EXPECT_EQ(channel->received[0], R"({"label":"out.pdf","done":2,"total":2,"writing":true})");
}

TEST(ChannelSlot, AFailedPublishEmptiesTheSlotUntilItIsFilledAgain) {
  ChannelSlot<Note> slot;
  // Dropped silently, because no channel has been filled yet.
  slot.publish(Note{"dropped, no channel"});
  auto channel = std::make_shared<FakeChannel>();
  slot.fill(channel);
  slot.publish(Note{"one"});
  channel->gone = true;
  slot.publish(Note{"two"});
  EXPECT_FALSE(slot.has_channel());
  slot.publish(Note{"three"});
  // Two attempts: "one" succeeded, "two" was refused and emptied the slot, and "three" was never
  // tried.
  EXPECT_EQ(channel->attempts, 2);  // no attempt once the slot is empty
  auto again = std::make_shared<FakeChannel>();
  slot.fill(again);
  slot.publish(Note{"four"});
  EXPECT_EQ(channel->received, std::vector<std::string>{R"({"text":"one"})"});
  EXPECT_EQ(again->received, std::vector<std::string>{R"({"text":"four"})"});
}

TEST(ChannelSlot, AMessageThatCannotBeSerialisedEmptiesTheSlot) {
  ChannelSlot<Note> slot;
  auto channel = std::make_shared<FakeChannel>();
  slot.fill(channel);
  // The bytes are not valid UTF-8, so serialising them to JSON text fails; the slot empties
  // without a send.
  slot.publish(Note{"\xff\xfe not text"});
  EXPECT_FALSE(slot.has_channel());
  EXPECT_EQ(channel->attempts, 0);
}

TEST(ChannelSlot, AnEmptyOptionalTravelsAsNull) {
  ChannelSlot<std::optional<Note>> slot;
  auto channel = std::make_shared<FakeChannel>();
  slot.fill(channel);
  // An empty optional is sent as null.
  slot.publish(std::nullopt);
  slot.publish(Note{"open"});
  EXPECT_EQ(channel->received, (std::vector<std::string>{"null", R"({"text":"open"})"}));
}

}  // namespace
}  // namespace tovana::app
