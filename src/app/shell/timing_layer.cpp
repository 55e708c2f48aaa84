/*
 * Collects trace events and spans into trees and prints them. Open spans live in spans_, keyed by
 * id under mutex_; an event or a closing span joins its direct parent's children while that parent
 * is open, otherwise it is printed at once as a root. Events can also be forwarded as log records.
 */
#include "app/shell/timing_layer.hpp"

#include <cstdio>

namespace tovana::app {

namespace trace = runtime::trace;

TimingLayer::TimingLayer(Forward forward, trace::Level forward_level)
    : forward_(std::move(forward)), forward_level_(forward_level) {}

TimingLayer::TimingLayer(Output output, TreeStyle style)
    : output_(std::move(output)), style_(style), terminal_style_(false) {}

void TimingLayer::print(const TimingNode& root) {
  // The terminal style replaces the configured one whenever terminal_style_ is set.
  TreeStyle style = terminal_style_ ? terminal_tree_style() : style_;
  std::string text = render_root(root, style);
  if (output_) {
    output_(text);
    return;
  }
  // One write per line, so trees of different threads interleave only between lines.
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto end = text.find('\n', begin);
    end = end == std::string::npos ? text.size() : end + 1;
    // For "a\nb" the writes are "a\n" then "b"; a last line without a newline is still written.
    std::fwrite(text.data() + begin, 1, end - begin, stderr);
    begin = end;
  }
  std::fflush(stderr);
}

void TimingLayer::on_event(const trace::EventRecord& event) {
  std::string text = timing_fields(event.message, event.fields);
  // Forwarding is separate from the tree: an event below forward_level_ is still attached or
  // printed.
  if (forward_ && event.level >= forward_level_) {
    forward_(LogRecord{event.level, event.target, text});
  }
  TimingNode node{TimingEvent{event.level, std::move(text)}};
  if (event.span) {
    std::lock_guard lock(mutex_);
    auto it = spans_.find(event.span->id);
    if (it != spans_.end()) {
      it->second.children.push_back(std::move(node));
      return;
    }
  }
  print(node);
}

void TimingLayer::on_span_open(const trace::SpanRecord& span) {
  SpanState state{span.name, timing_fields({}, span.fields), span.start, {}};
  std::lock_guard lock(mutex_);
  spans_.emplace(span.id, std::move(state));
}

void TimingLayer::on_span_close(const trace::SpanRecord& span, std::chrono::nanoseconds duration) {
  TimingNode node;
  {
    std::lock_guard lock(mutex_);
    auto it = spans_.find(span.id);
    if (it == spans_.end()) return;
    SpanState state = std::move(it->second);
    spans_.erase(it);

    // The offset counts from the outermost ancestor that is still being timed.
    auto origin = state.start;
    // Each ancestor still open overwrites origin, so the farthest one wins: a grandparent open
    // since 0 ms and a span started at 30 ms give an offset of 30 ms.
    for (const auto* p = span.parent.get(); p; p = p->parent.get()) {
      auto found = spans_.find(p->id);
      if (found != spans_.end()) origin = found->second.start;
    }
    TimingSpan finished;
    finished.name = std::string(state.name);
    finished.fields = std::move(state.fields);
    finished.children = std::move(state.children);
    finished.duration = duration;
    finished.offset = std::chrono::duration_cast<std::chrono::nanoseconds>(state.start - origin);
    node.item = std::move(finished);

    if (span.parent) {
      auto parent = spans_.find(span.parent->id);
      if (parent != spans_.end()) {
        parent->second.children.push_back(std::move(node));
        return;
      }
    }
  }
  // Printed outside the lock, so other threads can open and close spans while this tree is
  // written.
  print(node);
}

}  // namespace tovana::app
