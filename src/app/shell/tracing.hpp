#pragma once
// The process-wide tracing set-up of the application: one filter (log_filter.hpp) deciding for
// every sink, the timing layer (timing_layer.hpp) and, when the trace file opens, the trace-file
// sink (trace_file.hpp).

#include "app/shell/log_filter.hpp"
#include "app/shell/timing_layer.hpp"
#include "app/shell/trace_file.hpp"

namespace tovana::app {

// Installs the sinks and the filter read from TOVANA_LOG. Installing a second time is a broken
// invariant: "failed to set the global tracing subscriber".
void install_tracing(TimingLayer::Forward forward = nullptr);

// The same with the trace file and the filter given, for tests.
void install_tracing(std::shared_ptr<TraceFile> file, LogFilter filter,
                     std::shared_ptr<runtime::trace::Sink> timing);

}  // namespace tovana::app
