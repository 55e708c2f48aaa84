#pragma once
// A real scene session in a temporary project folder, a committer over it, and stage processors
// whose every answer the test decides: what the run loop's tests drive runs with.

#include "pipeline/pipeline.hpp"
#include "pipeline/run/execution.hpp"
#include "pipeline/run/processor.hpp"
#include "pipeline/run/report.hpp"
#include "pipeline/run/script.hpp"
#include "pipeline/run/stage_job.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "scene/edit.hpp"
#include "scene/session.hpp"
#include "scene/typed_edit.hpp"
#include "storage/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tovana::pipeline::testing {

using scene::EntityId;

inline runtime::RuntimeOptions small_runtime() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.compute_threads = 1;
  o.max_blocking_threads = 2;
  return o;
}

// Commits onto the session; a patch made on an older revision is answered as superseded, as
// the application's committer does.
class SessionCommitter : public Committer {
 public:
  explicit SessionCommitter(scene::Session& session) : session_(&session) {}

  runtime::Task<tl::expected<CommitAnswer, ErrorChain>> commit(scene::Patch patch) override {
    labels.push_back(std::string(patch.label().value_or("")));
    if (supersede && supersede(labels.back())) {
      // A user edit lands first: the project moves on and the patch no longer applies.
      scene::Edit edit = session_->snapshot().edit();
      script::CheckOrder order;
      order.lines = static_cast<std::uint32_t>(labels.size());
      const EntityId page = *session_->snapshot().state().page_order().begin();
      auto set = edit.set(page, order);
      EXPECT_TRUE(set.has_value());
      scene::Patch user = std::move(edit).finish().value();
      auto landed = co_await session_->commit(std::move(user));
      EXPECT_TRUE(landed.has_value());
    }
    if (!patch.is_based_on(session_->snapshot())) {
      co_return CommitAnswer::superseded(session_->snapshot());
    }
    auto done = co_await session_->commit(std::move(patch));
    if (!done) co_return tl::unexpected(ErrorChain(done.error()));
    co_return CommitAnswer::committed(done->snapshot);
  }

  std::vector<std::string> labels;
  // Which labelled patches an edit supersedes.
  std::function<bool(const std::string&)> supersede;

 private:
  scene::Session* session_;
};

// What a fake processor does for one job.
enum class Act { Write, Empty, Skip };

// Processors that answer at once (or after `delay`), writing a mark of their stage on the page;
// one object behind all four stages, so that it sees the whole run.
class FakeProcessors : public std::enable_shared_from_this<FakeProcessors> {
 public:
  using Decide = std::function<tl::expected<Act, ErrorChain>(const EntityId&, Stage, int attempt)>;

  // The dispatch over this object.
  std::shared_ptr<const stages::Stages> stages() {
    stages::Stages::Processors processors;
    for (Stage stage : kAllStages) {
      processors[index_of(stage)] = std::make_shared<const One>(shared_from_this(), stage);
    }
    return std::make_shared<const stages::Stages>(processors);
  }

  tl::expected<bool, ErrorChain> skip(Stage stage, const stages::StageInput& input) const {
    auto act = decide_for(input.page, stage, false);
    if (!act) return tl::unexpected(std::move(act).error());
    return *act == Act::Skip;
  }
  runtime::Task<tl::expected<scene::Patch, ErrorChain>> process(Stage stage,
                                                                stages::StageInput input) const {
    EXPECT_TRUE(input.images != nullptr);
    {
      std::lock_guard lock(mutex_);
      caches_[input.page].insert(input.images.get());
    }
    enter(stage);
    // Waits for company, so that a test of concurrency does not hang on the machine's timing;
    // gives up after a while, when the run never starts that many jobs of the stage at once.
    if (gather > 0 && stage == gather_stage) {
      for (int i = 0; i < 5000 && most_running(stage) < gather; ++i)
        co_await runtime::sleep_for(std::chrono::milliseconds(1));
    }
    if (delay.count() > 0) co_await runtime::sleep_for(delay);
    leave(stage);
    auto act = decide_for(input.page, stage, true);
    if (!act) co_return tl::unexpected(std::move(act).error());
    scene::Edit edit = input.snapshot.edit();
    if (*act == Act::Write) {
      script::CheckOrder mark;
      mark.lines = static_cast<std::uint32_t>(index_of(stage)) + 1;
      auto set = edit.set(input.page, mark);
      if (!set) co_return tl::unexpected(ErrorChain(set.error()));
    }
    auto patch = std::move(edit).finish();
    if (!patch) co_return tl::unexpected(ErrorChain(patch.error()));
    co_return *std::move(patch);
  }

  int processed(const EntityId& page, Stage stage) const {
    std::lock_guard lock(mutex_);
    auto it = attempts_.find({page, stage});
    return it == attempts_.end() ? 0 : it->second;
  }
  // The distinct image caches the page's jobs were given.
  std::size_t caches(const EntityId& page) const {
    std::lock_guard lock(mutex_);
    auto it = caches_.find(page);
    return it == caches_.end() ? 0 : it->second.size();
  }
  std::size_t most_running(Stage stage) const {
    std::lock_guard lock(mutex_);
    return most_[index_of(stage)];
  }

  Decide decide;
  std::chrono::milliseconds delay{0};
  // When set, each job of `gather_stage` waits until that many of its stage have run at once.
  std::size_t gather = 0;
  Stage gather_stage = Stage::Detection;

 private:
  class One : public stages::StageProcessor {
   public:
    One(std::shared_ptr<const FakeProcessors> all, Stage stage)
        : all_(std::move(all)), stage_(stage) {}
    std::string_view model() const override { return stages::kModel; }
    tl::expected<bool, ErrorChain> skip(const stages::StageInput& input) const override {
      return all_->skip(stage_, input);
    }
    runtime::Task<stages::PatchResult> process(stages::StageInput input) const override {
      return all_->process(stage_, std::move(input));
    }

   private:
    std::shared_ptr<const FakeProcessors> all_;
    Stage stage_;
  };

  tl::expected<Act, ErrorChain> decide_for(const EntityId& page, Stage stage, bool count) const {
    int attempt = 0;
    {
      std::lock_guard lock(mutex_);
      attempt = count ? ++attempts_[{page, stage}] : attempts_[{page, stage}] + 1;
    }
    if (!decide) return Act::Write;
    return decide(page, stage, attempt);
  }
  void enter(Stage stage) const {
    std::lock_guard lock(mutex_);
    auto& now = running_[index_of(stage)];
    ++now;
    most_[index_of(stage)] = std::max(most_[index_of(stage)], now);
  }
  void leave(Stage stage) const {
    std::lock_guard lock(mutex_);
    --running_[index_of(stage)];
  }

  mutable std::mutex mutex_;
  mutable std::map<std::pair<EntityId, Stage>, int> attempts_;
  mutable std::map<EntityId, std::set<const void*>> caches_;
  mutable std::array<std::size_t, kStageCount> running_{};
  mutable std::array<std::size_t, kStageCount> most_{};
};

// Every progress event of a run, kept in order.
class Events {
 public:
  progress::Callback callback() {
    auto f = [this](const progress::Progress& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      if (auto* s = std::get_if<progress::StageStarted>(&event)) open_.insert(s->page);
      if (auto* f = std::get_if<progress::PageFinished>(&event)) open_.erase(f->page);
      most_open_ = std::max(most_open_, open_.size());
    };
    return std::make_shared<const std::function<void(const progress::Progress&)>>(f);
  }
  template <class E>
  std::vector<E> all() const {
    std::lock_guard lock(mutex_);
    std::vector<E> out;
    for (const auto& e : events_)
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }
  template <class E>
  std::size_t count(const EntityId& page, Stage stage) const {
    std::size_t n = 0;
    for (const auto& e : all<E>())
      if (e.page == page && e.stage == stage) ++n;
    return n;
  }
  std::size_t most_open() const {
    std::lock_guard lock(mutex_);
    return most_open_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<progress::Progress> events_;
  std::set<EntityId> open_;
  std::size_t most_open_ = 0;
};

class FixedContext : public RunContext {
 public:
  explicit FixedContext(std::size_t width) : width_(width) {}
  std::size_t concurrency() const override { return width_; }
  std::optional<double> take_over(const EntityId& page) override {
    std::lock_guard lock(mutex_);
    auto it = over.find(page);
    if (it == over.end()) return std::nullopt;
    double price = it->second;
    over.erase(it);
    return price;
  }
  std::map<EntityId, double> over;

 private:
  std::size_t width_;
  std::mutex mutex_;
};

// A project of `pages` pages in a fresh folder, with a pipeline over fake processors.
class RunFixture : public ::testing::Test {
 protected:
  explicit RunFixture(std::size_t pages = 3) {
    auto created = rt_.block_on(scene::Session::create(dir_ / "project"));
    session_.emplace(*std::move(created));
    scene::Edit edit = session_->snapshot().edit();
    for (std::size_t i = 0; i < pages; ++i) {
      scene::Page page;
      page.label = std::to_string(i + 1);
      page.width = 800;
      page.height = 1200;
      pages_.push_back(edit.add_page(page, scene::Position::Last{}).value());
    }
    auto done = rt_.block_on(session_->commit(std::move(edit).finish().value()));
    EXPECT_TRUE(done.has_value());
    committer_.emplace(*session_);
  }

  request::Request request(request::Operation operation = request::Operation::Full()) {
    request::Request r(scope::Project(), std::move(operation));
    r.progress = events_.callback();
    return r;
  }
  // Runs the request on the session's newest snapshot with the given width.
  tl::expected<Report, PipelineError> execute(request::Request r, std::size_t width = 1) {
    auto context = std::make_shared<FixedContext>(width);
    context->over = over_;
    Pipeline pipeline(processors_->stages(),
                      [context] { return std::shared_ptr<RunContext>(context); });
    return rt_.block_on(pipeline.execute(session_->snapshot(), std::move(r), *committer_));
  }
  template <class T>
  std::optional<T> mark(const EntityId& page) {
    return session_->snapshot().component<T>(page).value();
  }

  runtime::Runtime rt_{small_runtime()};
  storage::testing::TempDir dir_;
  std::optional<scene::Session> session_;
  std::optional<SessionCommitter> committer_;
  std::vector<EntityId> pages_;
  std::shared_ptr<FakeProcessors> processors_ = std::make_shared<FakeProcessors>();
  Events events_;
  std::map<EntityId, double> over_;
};

inline ErrorChain service(cloud::ApiError error) {
  return ErrorChain(std::move(error)).context("text detection failed");
}

}  // namespace tovana::pipeline::testing
