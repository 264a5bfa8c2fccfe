#include "startsweep/duplex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "audio/device_queue.h"

namespace quorvex {
namespace {

constexpr unsigned kFrames = 1024;

// Drives the callback the way the audio thread does: interleaved buffers of
// 1024 frames, input frame f carrying 1000 + f on channel 0 and -(1000 + f)
// on channel 1, until the callback asks to stop.
struct Driver {
  DuplexState state;
  std::vector<std::vector<double>> outputs;
  int calls = 0;

  Driver(SignalVector signal, int32_t outChannels, int32_t inChannels, bool captureRef) {
    state.testSignal = std::move(signal);
    state.length = static_cast<uint32_t>(state.testSignal.size());
    state.mic.assign(state.length, 0.0);
    if (captureRef) state.ref.assign(state.length, 0.0);
    state.outChannels = outChannels;
    state.inChannels = inChannels;
    state.captureRef = captureRef;
  }

  int run(int maxCalls = 1000) {
    unsigned frameBase = 0;
    int result = 0;
    while (result == 0 && calls < maxCalls) {
      std::vector<double> out(kFrames * state.outChannels, -7.0);
      std::vector<double> in(kFrames * state.inChannels);
      for (unsigned f = 0; f < kFrames; ++f) {
        in[f * state.inChannels] = 1000.0 + frameBase + f;
        if (state.inChannels > 1) in[f * state.inChannels + 1] = -(1000.0 + frameBase + f);
      }
      result = duplexCallback(out.data(), in.data(), kFrames, 0.0, 0, &state);
      outputs.push_back(std::move(out));
      frameBase += kFrames;
      ++calls;
    }
    return result;
  }
};

TEST(DuplexCallback, StopsFromTheFirstBufferPastTheEnd) {
  const std::pair<uint32_t, int> cases[] = {{1, 1},    {1023, 1}, {1024, 2},
                                            {1025, 2}, {3000, 3}, {4096, 5}};
  for (const auto& [n, expectedCalls] : cases) {
    Driver d(SignalVector(n, 0.25), 1, 1, false);
    EXPECT_EQ(d.run(), 1) << n;
    EXPECT_EQ(d.calls, expectedCalls) << n;
    EXPECT_TRUE(d.state.finished);
    EXPECT_EQ(d.state.position, n);
    // recorded exactly n samples, in step with the playback
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(d.state.mic[i], 1000.0 + i) << n;
    // silence after the last played sample, a whole zero buffer for multiples of 1024
    const auto& last = d.outputs.back();
    for (uint32_t f = n % kFrames; f < kFrames && n % kFrames != 0; ++f) ASSERT_EQ(last[f], 0.0);
    if (n % kFrames == 0) {
      EXPECT_EQ(last, std::vector<double>(kFrames, 0.0));
    }
  }
}

TEST(DuplexCallback, ClampsAndSilencesNonFiniteSamples) {
  const double inf = std::numeric_limits<double>::infinity();
  Driver d({1.5, -2.0, std::nan(""), inf, -inf, 0.3, -0.95, 0.95}, 2, 1, false);
  d.run();
  const std::vector<double> expected = {0.95, -0.95, 0.0, 0.0, 0.0, 0.3, -0.95, 0.95};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(d.outputs[0][2 * i], expected[i]) << i;
    EXPECT_EQ(d.outputs[0][2 * i + 1], expected[i]) << i;  // same sample on both channels
  }
}

TEST(DuplexCallback, RecordsTheReferenceFromInputTwo) {
  Driver d(SignalVector(2000, 0.1), 1, 2, true);
  d.run();
  for (uint32_t i = 0; i < 2000; ++i) {
    ASSERT_EQ(d.state.mic[i], 1000.0 + i);
    ASSERT_EQ(d.state.ref[i], -(1000.0 + i));
  }
}

TEST(DuplexCallback, NoReferenceWithOneInputChannel) {
  Driver d(SignalVector(100, 0.1), 2, 1, true);
  d.state.ref.assign(100, 5.0);
  d.run();
  EXPECT_EQ(d.state.ref, SignalVector(100, 5.0));
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(d.state.mic[i], 1000.0 + i);
}

TEST(DuplexCallback, EmptySignalStopsAtOnce) {
  Driver d(SignalVector{}, 1, 1, false);
  EXPECT_EQ(d.run(), 1);
  EXPECT_EQ(d.calls, 1);
  EXPECT_EQ(d.outputs[0], std::vector<double>(kFrames, 0.0));
}

TEST(RunDuplex, UnknownDeviceFailsWithoutHanging) {
  DuplexState s;
  s.testSignal.assign(480, 0.1);
  s.length = 480;
  s.mic.assign(480, 0.0);
  try {
    runDuplex(s, 4000000000u, 4000000001u, nullptr);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kHardwareError);
  }
}

TEST(RunDuplex, DeviceLossIsToldFromRecoverableTrouble) {
  // texts as the library words them
  const std::tuple<bool, const char*, bool> cases[] = {
      {true, "RtApiAlsa::callbackEvent: audio write error, underrun.", false},
      {true, "RtApiAlsa::callbackEvent: audio read error, overrun.", true},
      {true, "RtApiAlsa::callbackEvent: error preparing device after an underrun, Broken pipe.",
       true},
      {true, "RtApiPulse::callbackEvent: audio write error, Connection terminated.", true},
      {true,
       "RtApiAlsa::getDeviceInfo: snd_pcm_open error for device (hw:0,0), Device or resource busy.",
       false},
      {false, "RtApiAlsa::probeDeviceOpen: error opening device (default), No such file.", true},
      {false, "", true},
  };
  for (const auto& [warning, text, lost] : cases)
    EXPECT_EQ(meansDeviceLost(warning, text), lost) << text;
}

TEST(Cancel, ReachesChildrenAndCutsSleepsShort) {
  CancelToken parent;
  auto child = parent.child();
  auto grandchild = child->child();
  EXPECT_FALSE(grandchild->cancelled());
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    parent.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(grandchild->sleepFor(std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  later.join();
  EXPECT_TRUE(child->cancelled());
  EXPECT_TRUE(parent.child()->cancelled());  // born cancelled
  CancelToken quiet;
  EXPECT_FALSE(quiet.sleepFor(std::chrono::milliseconds(1)));
}

// A turn's wait as DeviceQueue makes it: a cancel wakes it.
bool waitFor(DeviceTurns::Turn& turn, const CancelToken* cancel) {
  const auto cancelled = [](const void* c) {
    return c != nullptr && static_cast<const CancelToken*>(c)->cancelled() ? 1 : 0;
  };
  if (cancel == nullptr) return turn.wait(cancelled, nullptr);
  const CancelToken::Watch watch(*cancel, [&turn] { turn.wake(); });
  return turn.wait(cancelled, cancel);
}

// Whether `turn` is still waiting 50 ms on: its wait is then cancelled.
bool stillWaiting(DeviceTurns::Turn& turn) {
  CancelToken soon;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    soon.cancel();
  });
  const bool cut = !waitFor(turn, &soon);
  later.join();
  return cut;
}

TEST(DeviceTurns, SharedDevicesTakeTurnsInCallOrder) {
  DeviceTurns turns;
  auto a = turns.enqueue(1, 1);
  auto b = turns.enqueue(2, 2);  // other devices: no waiting
  auto c = turns.enqueue(3, 1);  // shares the input with a
  auto d = turns.enqueue(1, 4);  // shares the output with a, behind c only by device 1
  EXPECT_TRUE(waitFor(*a, nullptr));
  EXPECT_TRUE(waitFor(*b, nullptr));

  std::vector<char> order;
  std::mutex m;
  auto run = [&](DeviceTurns::Turn& turn, char name) {
    ASSERT_TRUE(waitFor(turn, nullptr));
    std::lock_guard<std::mutex> lock(m);
    order.push_back(name);
  };
  std::thread td([&] {
    run(*d, 'd');
    d->release();
  });
  std::thread tc([&] {
    run(*c, 'c');
    c->release();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_TRUE(order.empty());  // both wait for a
  }
  a.reset();  // leaving by destruction
  tc.join();
  td.join();
  EXPECT_EQ(order, (std::vector<char>{'c', 'd'}));

  // a cancelled wait gives up, also one cancelled while it waits
  auto e = turns.enqueue(2, 9);
  CancelToken cancel;
  cancel.cancel();
  EXPECT_FALSE(waitFor(*e, &cancel));
  EXPECT_TRUE(stillWaiting(*e));
  b->release();
  EXPECT_TRUE(waitFor(*e, nullptr));
}

// Thousands of measurements may wait on one device (a loop of calls); a
// cancel or a turn given up wakes the waiter it concerns, not all of them,
// or a teardown that cancels them one by one takes their number squared.
TEST(DeviceTurns, ACancelWakesOnlyItsOwnWaiter) {
  DeviceTurns turns;
  auto held = turns.enqueue(1, 1);
  ASSERT_TRUE(waitFor(*held, nullptr));
  constexpr int kWaiters = 200;
  struct Waiter {
    CancelToken cancel;
    std::atomic<int> looks{0};
  };
  std::vector<Waiter> waiters(kWaiters);
  std::vector<std::unique_ptr<DeviceTurns::Turn>> queued;
  for (int i = 0; i < kWaiters; ++i) queued.push_back(turns.enqueue(1, 1));
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      Waiter& w = waiters[i];
      DeviceTurns::Turn& turn = *queued[i];
      const CancelToken::Watch watch(w.cancel, [&turn] { turn.wake(); });
      ++started;
      const bool got = turn.wait(
          [](const void* c) {
            const Waiter* me = static_cast<const Waiter*>(c);
            const_cast<Waiter*>(me)->looks++;
            return me->cancel.cancelled() ? 1 : 0;
          },
          &w);
      EXPECT_FALSE(got);
      turn.release();
    });
  }
  while (started < kWaiters) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (Waiter& w : waiters) w.cancel.cancel();
  for (std::thread& t : threads) t.join();
  int looks = 0;
  for (Waiter& w : waiters) looks += w.looks;
  // Each waiter looks when it starts and when it is woken: a few times, not kWaiters times.
  EXPECT_LT(looks, 10 * kWaiters);
}

// A listing's two names of the sound server: "pulse" as `server`, "default" as `fallback`.
std::vector<AudioDevice> serverPair(uint32_t server, uint32_t fallback) {
  AudioDevice pulse;
  pulse.id = server;
  pulse.name = "PulseAudio Sound Server";
  AudioDevice standard;
  standard.id = fallback;
  standard.name = "Default ALSA Device";
  return {pulse, standard};
}

TEST(DeviceTurns, AliasesOfOneDeviceTakeOneTurn) {
  DeviceTurns turns;
  turns.setAliases({{129, 130}});
  auto first = turns.enqueue(129, 129);
  auto alias = turns.enqueue(130, 131);  // its output is the first's device under another name
  auto other = turns.enqueue(132, 132);
  EXPECT_TRUE(waitFor(*other, nullptr));
  EXPECT_TRUE(stillWaiting(*alias));
  first.reset();
  EXPECT_TRUE(waitFor(*alias, nullptr));
  // A listing without the pair: they are two devices again.
  noteDeviceAliases({});
  noteDeviceAliases(serverPair(7, 8));
  auto a = DeviceTurns::own().enqueue(7, 7);
  auto b = DeviceTurns::own().enqueue(8, 8);
  EXPECT_TRUE(stillWaiting(*b));  // 8 is 7: behind a
  a.reset();
  EXPECT_TRUE(waitFor(*b, nullptr));
  noteDeviceAliases({});
}

// Places asked for before anything named the pair (a process that had not
// listed its devices) take one turn once it is named, in call order; one
// that already has its turn keeps it, and the other waits for it.
TEST(DeviceTurns, PlacesQueuedBeforeTheAliasesAreNamedShareOneTurn) {
  DeviceTurns turns;
  auto running = turns.enqueue(129, 129);
  EXPECT_TRUE(waitFor(*running, nullptr));
  auto first = turns.enqueue(130, 130);
  auto second = turns.enqueue(129, 131);
  EXPECT_TRUE(waitFor(*first, nullptr));  // two devices, as far as anyone knows
  first.reset();
  auto later = turns.enqueue(130, 130);
  turns.setAliases({{129, 130}});
  EXPECT_TRUE(stillWaiting(*second));
  EXPECT_TRUE(stillWaiting(*later));
  running.reset();
  EXPECT_TRUE(waitFor(*second, nullptr));
  EXPECT_TRUE(stillWaiting(*later));
  second.reset();
  EXPECT_TRUE(waitFor(*later, nullptr));
}

// One that got its turn under the other name, after one still waiting,
// stays ahead of it once the names are one device: never two on it at once.
TEST(DeviceTurns, AGrantedPlaceStaysAheadOfAnEarlierWaiterOnceTheNamesAreOne) {
  DeviceTurns turns;
  auto holder = turns.enqueue(131, 131);
  EXPECT_TRUE(waitFor(*holder, nullptr));
  auto waiter = turns.enqueue(129, 131);  // waits for 131
  auto playing = turns.enqueue(130, 130);
  EXPECT_TRUE(waitFor(*playing, nullptr));  // 130 was free under its own name
  turns.setAliases({{129, 130}});
  holder.reset();
  EXPECT_TRUE(stillWaiting(*waiter));  // 129 is 130, which plays
  playing.reset();
  EXPECT_TRUE(waitFor(*waiter, nullptr));
}

// The queue another module file hands over, as its table: once taken, this
// file's measurements queue behind that file's; a table of another version
// or size is not taken (the loader refuses it: fitsDeviceQueue).
DeviceTurns& otherFile() {
  static DeviceTurns* const turns = new DeviceTurns();
  return *turns;
}

TEST(DeviceQueue, QueuesInTheTableHandedOver) {
  const DeviceQueueTable other{
      kDeviceQueueVersion,
      sizeof(DeviceQueueTable),
      [](uint32_t out, uint32_t in) -> void* { return otherFile().enqueue(out, in).release(); },
      [](void* turn, int (*cancelled)(const void*), const void* context) {
        return static_cast<DeviceTurns::Turn*>(turn)->wait(cancelled, context) ? 1 : 0;
      },
      [](void* turn) { static_cast<DeviceTurns::Turn*>(turn)->wake(); },
      [](void* turn) { delete static_cast<DeviceTurns::Turn*>(turn); },
      [](const uint32_t* ids, uint32_t count) {
        otherFile().setAliases({std::vector<uint32_t>(ids, ids + count)});
      }};
  DeviceQueueTable stale = other;
  stale.version = kDeviceQueueVersion + 1;
  EXPECT_FALSE(fitsDeviceQueue(&stale));
  EXPECT_TRUE(fitsDeviceQueue(&other));
  for (const DeviceQueueTable* table : {static_cast<const DeviceQueueTable*>(&stale), &other}) {
    useDeviceQueue(table);
    auto held = otherFile().enqueue(21, 22);  // the other file's measurement, first
    DeviceQueue mine(22, 23);                 // its input is this one's output
    std::atomic<bool> started{false};
    std::thread t([&] {
      EXPECT_TRUE(mine.wait(nullptr));
      started = true;
    });
    if (table == &stale) {
      t.join();  // in its own queue, this file's measurement waits for nobody
      EXPECT_TRUE(started);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(started);  // behind the other file's
    held.reset();
    t.join();
    EXPECT_TRUE(started);
  }
  // A listing by this file names the devices in the queue it uses: the
  // other file's (before, its own, where no measurement queued).
  noteDeviceAliases(serverPair(41, 42));
  {
    auto held = otherFile().enqueue(41, 41);
    DeviceQueue mine(42, 42);  // 42 is 41 under another name
    std::atomic<bool> started{false};
    std::thread t([&] {
      EXPECT_TRUE(mine.wait(nullptr));
      started = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(started);
    held.reset();
    t.join();
    EXPECT_TRUE(started);
  }
  noteDeviceAliases({});
  useDeviceQueue(ownDeviceQueue());
}

}  // namespace
}  // namespace quorvex
