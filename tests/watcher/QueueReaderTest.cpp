// The reader that empties a descriptor into memory on a thread of its own:
// what it read comes out in order, and past its budget a marker stands in
// for what it dropped. A pipe stands in for the kernel's queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "QueueReader.hpp"

namespace watchertest {
namespace {

using efsw::detail::QueueReader;
using namespace std::chrono_literals;

constexpr std::size_t recordSize = 1024;
constexpr auto timeout = 10s;

class QueueReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    ::close(ends[0]);
    ::close(ends[1]);
  }

  // Records of one size, each filled with its own number.
  void writeRecords(int first, int count) {
    for (int index = first; index < first + count; ++index) {
      const std::vector<char> record(recordSize, static_cast<char>(index % 251));
      ASSERT_EQ(::write(ends[1], record.data(), record.size()), static_cast<ssize_t>(record.size()));
    }
  }

  // Until the reader has emptied the pipe.
  [[nodiscard]] bool waitUntilRead() const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int queued = 1;
    while (::ioctl(ends[0], FIONREAD, &queued) == 0 && queued > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return queued == 0;
  }

  // Every piece waiting, once the reader has nothing more to add.
  static std::vector<QueueReader::Piece> takeAll(QueueReader& reader) {
    std::vector<QueueReader::Piece> pieces;
    while (auto piece = reader.take()) {
      pieces.push_back(std::move(*piece));
    }
    return pieces;
  }

  // The record numbers in `bytes`, which must hold whole records.
  static std::vector<int> numbersIn(const std::vector<char>& bytes) {
    std::vector<int> numbers;
    EXPECT_EQ(bytes.size() % recordSize, 0U);
    for (std::size_t at = 0; at + recordSize <= bytes.size(); at += recordSize) {
      numbers.push_back(static_cast<unsigned char>(bytes[at]));
    }
    return numbers;
  }

  int ends[2] = {-1, -1};
};

TEST_F(QueueReaderTest, KeepsTheOrderOfItsReadsAndOfThoseMadeByTheTaker) {
  QueueReader reader(ends[0], std::size_t{64} * 1024 * 1024, 0);
  ASSERT_TRUE(reader.start());
  std::vector<int> numbers;
  for (int round = 0; round < 20; ++round) {
    writeRecords(round * 10, 10);
    if (round % 2 == 0) {
      reader.readNow();
    }
    for (auto& piece : takeAll(reader)) {
      EXPECT_FALSE(piece.overflow);
      for (const int number : numbersIn(piece.bytes)) {
        numbers.push_back(number);
      }
    }
  }
  ASSERT_TRUE(waitUntilRead());
  reader.readNow();
  for (auto& piece : takeAll(reader)) {
    for (const int number : numbersIn(piece.bytes)) {
      numbers.push_back(number);
    }
  }
  ASSERT_EQ(numbers.size(), 200U);
  for (int index = 0; index < 200; ++index) {
    EXPECT_EQ(numbers[static_cast<std::size_t>(index)], index % 251) << "record " << index;
  }
}

// The taker waits as the watcher's thread does: on the ready descriptor, and
// on the pipe itself unless the reader is gathering a storm into batches. No
// record is left waiting unseen, and after the storm the pipe is the taker's again.
TEST_F(QueueReaderTest, AStormReadInBatchesReachesTheTakerInOrder) {
  constexpr int stormRecords = 3000;
  QueueReader reader(ends[0], std::size_t{64} * 1024 * 1024, 0);
  ASSERT_TRUE(reader.start());
  std::thread writer([this] {
    for (int index = 0; index < stormRecords; ++index) {
      writeRecords(index, 1);
      std::this_thread::sleep_for(20us);
    }
  });
  std::vector<int> numbers;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (numbers.size() < static_cast<std::size_t>(stormRecords) &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{reader.readyDescriptor(), POLLIN, 0}, {reader.batching() ? -1 : ends[0], POLLIN, 0}};
    ASSERT_GE(::poll(fds, 2, static_cast<int>(std::chrono::milliseconds(timeout).count())), 1);
    if ((fds[1].revents & POLLIN) != 0) {
      reader.readNow();
    }
    for (auto& piece : takeAll(reader)) {
      for (const int number : numbersIn(piece.bytes)) {
        numbers.push_back(number);
      }
    }
  }
  writer.join();
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(stormRecords));
  for (int index = 0; index < stormRecords; ++index) {
    ASSERT_EQ(numbers[static_cast<std::size_t>(index)], index % 251) << "record " << index;
  }
  while (reader.batching() && std::chrono::steady_clock::now() < deadline + timeout) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(reader.batching());
}

TEST_F(QueueReaderTest, PastTheBudgetAMarkerStandsForWhatWasDropped) {
  constexpr std::size_t budget = std::size_t{64} * 1024;
  QueueReader reader(ends[0], budget, 0);
  ASSERT_TRUE(reader.start());
  writeRecords(0, 200);  // three times the budget
  ASSERT_TRUE(waitUntilRead());

  std::vector<QueueReader::Piece> pieces = takeAll(reader);
  ASSERT_FALSE(pieces.empty());
  EXPECT_TRUE(pieces.back().overflow);
  EXPECT_TRUE(pieces.back().bytes.empty());
  std::vector<int> kept;
  std::size_t keptBytes = 0;
  for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
    EXPECT_FALSE(pieces[k].overflow);
    keptBytes += pieces[k].bytes.size();
    for (const int number : numbersIn(pieces[k].bytes)) {
      kept.push_back(number);
    }
  }
  EXPECT_LE(keptBytes, budget);
  for (std::size_t k = 0; k < kept.size(); ++k) {
    EXPECT_EQ(kept[k], static_cast<int>(k)) << "what was kept is the start, in order";
  }
  // Once the marker is taken, what comes is kept again.
  writeRecords(7, 1);
  pollfd ready{reader.readyDescriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(timeout).count())), 1);
  ASSERT_TRUE(waitUntilRead());
  pieces = takeAll(reader);
  ASSERT_EQ(pieces.size(), 1U);
  EXPECT_FALSE(pieces[0].overflow);
  EXPECT_EQ(numbersIn(pieces[0].bytes), std::vector<int>{7});
}

}  // namespace
}  // namespace watchertest
