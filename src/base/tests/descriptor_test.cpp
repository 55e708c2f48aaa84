/*
 * Tests write_all and read_capped against pipes and temporary files. The first write test gets
 * short writes and EINTR failures by signalling the writing thread over and over while a slow
 * reader drains a small pipe. The second uses a non-blocking pipe with no reader so that a write
 * fails part way, and checks that the written count matches what reached the pipe. The read tests
 * cover sizes just under, at and over the cap. They check both the returned text and how far the
 * descriptor's offset moves.
 */
#include "base/descriptor.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace tovana::base::descriptor_test {
namespace {

// Repeats the letters a to w, so a lost, doubled or shifted byte shows up when the texts are
// compared.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + i % 23);
  return text;
}

// Owns both ends of a pipe and closes whichever ends are still open. F_SETPIPE_SZ asks for a small
// buffer so that writes fill it quickly.
struct Pipe {
  int read = -1;
  int write = -1;
  explicit Pipe(int capacity) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read = fds[0];
    write = fds[1];
    ::fcntl(write, F_SETPIPE_SZ, capacity);
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  void close_write() { ::close(std::exchange(write, -1)); }
};

// Reads until end of file or an error and retries EINTR. It sleeps after each read so the writer
// keeps finding the pipe full.
std::string drain(int fd, std::size_t chunk, std::chrono::microseconds pause) {
  std::string got;
  std::string buffer(chunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buffer, 0, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(pause);
  }
}

// The signal handler cannot capture anything, so the count lives in a global atomic.
std::atomic<int> interruptions{0};

TEST(WriteAll, GoesOnAfterShortAndInterruptedWrites) {
  // A signal without SA_RESTART ends a blocked pipe write early: short when some bytes went,
  // EINTR when none did. The slow reader keeps the small pipe full so both happen.
  struct sigaction action {};
  action.sa_handler = [](int) { interruptions.fetch_add(1); };
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Pipe pipe(4096);
  const std::string payload = pattern(64 * 1024);
  std::string received;
  std::thread reader([&] { received = drain(pipe.read, 512, std::chrono::microseconds(500)); });
  std::atomic<bool> done{false};
  // The signals go to this thread, because it is the one that will be blocked inside write_all.
  const pthread_t writer = ::pthread_self();
  std::thread signaller([&] {
    while (!done.load()) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  WriteResult result = write_all(pipe.write, payload);
  // The signaller is joined before the old SIGUSR1 action is restored, so no late signal can
  // arrive under the previous action.
  done = true;
  signaller.join();
  // The reader sees end of file only after the write end is closed, so closing it must come before
  // the reader's join.
  pipe.close_write();
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_TRUE(result);
  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.written, payload.size());
  EXPECT_EQ(received, payload);
  EXPECT_GT(interruptions.load(), 0);
}

TEST(WriteAll, ReportsTheFailureAndWhatWentBeforeIt) {
  Pipe pipe(4096);
  // Nothing reads from this pipe, so once the pipe is full the next write fails with EAGAIN
  // instead of blocking.
  ASSERT_EQ(::fcntl(pipe.write, F_SETFL, O_NONBLOCK), 0);
  const std::string payload = pattern(3 * 4096);
  WriteResult result = write_all(pipe.write, payload);
  EXPECT_FALSE(result);
  EXPECT_EQ(result.error, EAGAIN);
  ASSERT_GT(result.written, 0u);
  ASSERT_LT(result.written, payload.size());
  pipe.close_write();
  // The pipe holds exactly the prefix of the payload that result.written reports.
  EXPECT_EQ(drain(pipe.read, 8192, {}), payload.substr(0, result.written));

  // Nothing to write touches no descriptor.
  EXPECT_TRUE(write_all(-1, ""));
}

TEST(ReadCapped, StopsOneBytePastTheCap) {
  struct Case {
    std::size_t size;
    std::size_t cap;
  };
  // Around the cap, and across the chunks it reads in.
  for (Case c : {Case{0, 0}, Case{1, 0}, Case{5, 5}, Case{6, 5}, Case{100000, 5},
                 Case{20000, 20000}, Case{20001, 20000}, Case{30000, 20000}, Case{10, SIZE_MAX}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", cap " << c.cap);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = ::fileno(file);
    const std::string content = pattern(c.size);
    // After the write the file offset is at the end, so it is rewound before the capped read.
    ASSERT_TRUE(write_all(fd, content));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

    auto text = read_capped(fd, c.cap);
    ASSERT_TRUE(text.has_value());
    // One byte past the cap is read so the caller can tell text that is too long from text exactly
    // at the cap. For example, size 6 with cap 5 gives 6 bytes, while size 5 with cap 5 gives 5.
    const std::size_t expected = c.size > c.cap ? c.cap + 1 : c.size;
    EXPECT_EQ(*text, content.substr(0, expected));
    // What lies past the extra byte is left unread.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(expected));
    std::fclose(file);
  }
}

TEST(ReadCapped, ReportsTheErrorOfAFailedRead) {
  Pipe pipe(4096);
  // The write end of a pipe cannot be read, so read fails with EBADF and read_capped passes that
  // errno back as its error.
  EXPECT_EQ(read_capped(pipe.write, 10), tl::make_unexpected(EBADF));
}

}  // namespace
}  // namespace tovana::base::descriptor_test
