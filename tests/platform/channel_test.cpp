// Command, bounded and reply channels: delivery, and what each end sees when the other goes.
#include "platform/channel.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace zub::platform {
namespace {

using namespace std::chrono_literals;

// The reply promise sits in a shared_ptr so a Command can be copied, and so the queued item can
// hold the last reference once the test drops its own.
struct Command {
  int value = 0;
  std::shared_ptr<std::promise<int>> reply;
};

// A copy of the sender feeds the same queue in send order. With both senders still alive, an empty
// queue gives Timeout, not Closed.
TEST(CommandChannelTest, DeliversInOrderAndTimesOut) {
  auto [sender, receiver] = make_command_channel<int>();
  EXPECT_TRUE(sender.send(1));
  CommandSender<int> second = sender;
  EXPECT_TRUE(second.send(2));
  std::optional<int> item;
  EXPECT_EQ(receiver.receive_for(0ms, item), ReceiveStatus::Received);
  EXPECT_EQ(*item, 1);
  EXPECT_EQ(receiver.receive_for(0ms, item), ReceiveStatus::Received);
  EXPECT_EQ(*item, 2);
  EXPECT_EQ(receiver.receive_for(1ms, item), ReceiveStatus::Timeout);
}

TEST(CommandChannelTest, ClosedWhenEverySenderIsGone) {
  auto channel = make_command_channel<int>();
  auto receiver = std::move(channel.second);
  {
    // Moving the sender into this block ends it there, so no sender is left alive.
    auto sender = std::move(channel.first);
    sender.send(7);
  }
  std::optional<int> item;
  EXPECT_EQ(receiver.receive_for(0ms, item), ReceiveStatus::Received);
  // The queued 7 still came through after the last sender went; after that, Closed comes back
  // without waiting out the hour.
  EXPECT_EQ(receiver.receive_for(1h, item), ReceiveStatus::Closed);
}

TEST(CommandChannelTest, ReceiverGoneFailsSendsAndBreaksQueuedReplies) {
  auto channel = make_command_channel<Command>();
  auto sender = std::move(channel.first);
  Reply<int> reply;
  auto promise = std::make_shared<std::promise<int>>(std::move(reply.promise));
  ASSERT_TRUE(sender.send(Command{1, promise}));
  // The queued Command now holds the only reference, so closing the receiver must drop it and the
  // promise ends without a value.
  promise.reset();
  channel.second.close();
  EXPECT_FALSE(sender.receiver_alive());
  EXPECT_FALSE(sender.send(Command{2, nullptr}));
  try {
    reply.future.get();
    FAIL() << "expected a broken promise";
  } catch (const std::future_error& error) {
    EXPECT_EQ(error.code(), std::future_errc::broken_promise);
  }
}

TEST(BoundedChannelTest, BlockedSenderFailsWhenReceiverGoes) {
  auto channel = make_bounded_channel<int>(1);
  auto sender = std::move(channel.first);
  ASSERT_TRUE(sender.send(1));
  std::promise<bool> outcome;
  std::thread blocked([&] { outcome.set_value(sender.send(2)); });
  auto result = outcome.get_future();
  // Waits until the second send is blocked on the full slot, so close is shown to release a
  // waiting sender.
  channel.second.wait_for_blocked_senders_for_test(1);
  EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);  // the one slot is taken
  channel.second.close();
  EXPECT_FALSE(result.get());
  blocked.join();
}

TEST(BoundedChannelTest, SlotFreedByReceiveAndDrainedAfterSendersGo) {
  auto channel = make_bounded_channel<int>(2);
  auto receiver = std::move(channel.second);
  std::thread producer([sender = std::move(channel.first)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(sender.send(i));
  });
  int expected = 0;
  while (auto item = receiver.receive()) EXPECT_EQ(*item, expected++);
  producer.join();
  EXPECT_EQ(expected, 100);
}

// A full channel holds a bounded sender only for its limit; the item stays with the sender
// unless it went.
TEST(BoundedChannelTest, SendForGivesUpOnAFullChannelAfterItsLimit) {
  struct Case {
    const char* name;
    bool full;
    bool receiver_gone;
    SendStatus expected;
  };
  const Case cases[] = {
      {"a free slot takes it at once", false, false, SendStatus::Sent},
      {"no slot comes free", true, false, SendStatus::Timeout},
      {"the receiver is gone", true, true, SendStatus::Closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A unique_ptr item shows whether send_for moved it out: it stays with the caller on Timeout
    // and Closed.
    auto [sender, receiver] = make_bounded_channel<std::unique_ptr<int>>(1);
    if (c.full) {
      ASSERT_TRUE(sender.send(std::make_unique<int>(1)));
    }
    if (c.receiver_gone) receiver.close();
    auto item = std::make_unique<int>(2);
    EXPECT_EQ(sender.send_for(item, 5ms), c.expected);
    EXPECT_EQ(item == nullptr, c.expected == SendStatus::Sent) << "only a sent item is taken";
  }
}

TEST(BoundedChannelTest, SendForTakesASlotFreedDuringItsWait) {
  auto [sender, receiver] = make_bounded_channel<int>(1);
  ASSERT_TRUE(sender.send(1));
  std::thread taker([&receiver] {
    // The slot is freed only once the sender is blocked in send_for, so the send succeeds during
    // its wait, not at once.
    receiver.wait_for_blocked_senders_for_test(1);
    std::optional<int> item;
    EXPECT_EQ(receiver.receive_for(0ms, item), ReceiveStatus::Received);
  });
  int second = 2;
  EXPECT_EQ(sender.send_for(second, std::chrono::minutes(1)), SendStatus::Sent);
  taker.join();
  std::optional<int> item;
  ASSERT_EQ(receiver.receive_for(0ms, item), ReceiveStatus::Received);
  EXPECT_EQ(*item, 2);
}

}  // namespace
}  // namespace zub::platform
