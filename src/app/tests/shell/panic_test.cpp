/*
 * Tests the panic path: the dialog text built from a message and its source location, the check
 * for a display, and the hook that turns a panic or an escaped exception into exit code 1. Before
 * exiting, the hook writes to the trace file and shows a dialog. The hook tests run as gtest death
 * tests in threadsafe style, so each child re-runs the program and installs its own hook and
 * sinks. StderrDialogs prints the dialog to standard error so the parent's EXPECT_EXIT pattern can
 * match it.
 */
#include "app/shell/dialog.hpp"
#include "app/shell/panic_hook.hpp"
#include "app/shell/trace_file.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tovana::app {
namespace {

namespace fs = std::filesystem;

// Shows the dialog on standard error, where a death test can see it.
class StderrDialogs final : public Dialogs {
 public:
  // Reports the dialog as shown without waiting for anyone.
  bool show_message(const MessageDialog& d) override {
    std::fprintf(stderr, "[dialog] %s | %s\n", d.title.c_str(), d.text.c_str());
    return true;
  }
};

// The co_return makes this a coroutine, so the panic happens inside the task the runtime runs, not
// on the test thread.
runtime::Task<> give_up() {
  base::panic("worker gave up");
  co_return;
}

TEST(StopDialog, TitleAndTextNameTheMessageAndWhereItWasRaised) {
  auto d = stop_dialog("index 4 out of range", "src/app/run.cpp:12");
  EXPECT_EQ(d.title, "Tovana has stopped");
  EXPECT_EQ(d.text,
            "Something went wrong and Tovana needs to close.\n\nindex 4 out of range\n\n"
            "at src/app/run.cpp:12");
  EXPECT_EQ(d.level, DialogLevel::kError);
  // The location keeps only the file and the line; the function name f is dropped.
  EXPECT_EQ(panic_location(base::SourceLocation{"a/b.cpp", 7, "f"}), "a/b.cpp:7");
}

TEST(StopDialog, SkippedWithoutADisplay) {
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // With both display variables unset, the system dialogs report the message as not shown.
  EXPECT_FALSE(display_available());
  EXPECT_FALSE(system_dialogs()->show_message(stop_dialog("m", "f:1")));
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(display_available());
  ::unsetenv("WAYLAND_DISPLAY");
}

TEST(PanicHook, APanicOnAWorkerExitsOneAndTheTraceFileSaysWhy) {
  // The threadsafe style starts the test binary again for the child, which is why the folder is
  // passed through the environment instead of a local variable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is this program started again; it finds the folder through the environment.
  if (!std::getenv("TOVANA_PANIC_TEST_DIR")) {
    auto folder = fs::temp_directory_path() / ("tovana-app-panic-" + std::to_string(::getpid()));
    ::setenv("TOVANA_PANIC_TEST_DIR", folder.c_str(), 1);
    // Clears any trace left in a folder with the same name.
    fs::remove_all(folder);
  }
  fs::path dir = std::getenv("TOVANA_PANIC_TEST_DIR");
  auto child = [&] {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // Sends trace records to a file in the shared folder, which the parent reads after the child
    // has died.
    runtime::trace::set_sinks({trace_file_sink(open_trace_file(dir))}, nullptr);
    install_panic_hook();  // the system's dialogs: skipped here, so nothing waits for a click
    runtime::Runtime rt;
    auto handle = rt.spawn(give_up());
    // The sleep only keeps the child alive. The worker's panic must end the process first; if the
    // child got past the sleep, EXPECT_EXIT would fail.
    std::this_thread::sleep_for(std::chrono::seconds(10));
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(1), "tovana panicked at .*worker gave up");
  // The trace must hold the message at error level and a location inside this file, so the hook
  // logs before it exits.
  std::ifstream in(dir / kTraceFileName);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("ERROR tovana::panic: Tovana panicked msg=worker gave up location="),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("panic_test.cpp:"), std::string::npos);
  fs::remove_all(dir);
}

TEST(PanicHook, TheDialogShowsTheMessageAndItsLocation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    install_panic_hook(std::make_shared<StderrDialogs>());
    // Panics on the test thread itself. The pattern checks the whole dialog text, down to a
    // numeric line.
    base::panic("formatted 42");
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(1),
              "\\[dialog\\] Tovana has stopped \\| Something went wrong and Tovana needs to "
              "close.\n\nformatted 42\n\nat .*panic_test.cpp:[0-9]+\n");
}

TEST(PanicHook, AnEscapedExceptionEndsTheSameWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto text_payload = [] {
    install_panic_hook(std::make_shared<StderrDialogs>());
    // An exception leaving a thread function calls std::terminate. The expected output shows the
    // hook reports it like a panic, with the exception's text as the message.
    std::thread([] { throw std::runtime_error("pool job failed"); }).join();
  };
  EXPECT_EXIT(text_payload(), ::testing::ExitedWithCode(1), "needs to close.\n\npool job failed");
  auto other_payload = [] {
    install_panic_hook(std::make_shared<StderrDialogs>());
    // A thrown value that is not a std::exception has no text, so the dialog says unknown panic.
    std::thread([] { throw 7; }).join();
  };
  EXPECT_EXIT(other_payload(), ::testing::ExitedWithCode(1), "needs to close.\n\nunknown panic");
}

}  // namespace
}  // namespace tovana::app
