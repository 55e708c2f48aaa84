#pragma once
// Progress of the long commands (import, webtoon cutting, export): each sends TaskProgress
// messages on the progress channel that the interface handed over as `onProgress`.

#include "app/interface/channel.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace tovana::app {

// How far a long task (import, export) has got, for its progress bar.
class TaskProgress {
 public:
  TaskProgress(std::string label_, std::uint64_t done_, std::uint64_t total_, bool writing_)
      : label(std::move(label_)), done(done_), total(total_), writing(writing_) {}

  // The file being read or written.
  std::string label;
  std::uint64_t done;
  // Pages known so far; 0 while unknown.
  std::uint64_t total;
  // Every page is done; the file is being written.
  bool writing;

  friend bool operator==(const TaskProgress&, const TaskProgress&) = default;
};

// {"label":…,"done":…,"total":…,"writing":…}, keys in that order.
void to_json(nlohmann::ordered_json& j, const TaskProgress& p);

// The reporter of one long command. A failed send is ignored and the channel stays, so later
// sends try again.
class Progress {
 public:
  Progress(std::string label, std::shared_ptr<Channel> channel)
      : label_(std::move(label)), channel_(std::move(channel)) {}

  void set_done(std::uint64_t done) { done_ = done; }
  void set_total(std::uint64_t total) { total_ = total; }
  std::uint64_t done() const { return done_; }
  std::uint64_t total() const { return total_; }

  void send(bool writing) const;

 private:
  std::string label_;
  std::shared_ptr<Channel> channel_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace tovana::app
