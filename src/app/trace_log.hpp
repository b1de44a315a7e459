#pragma once

// Switches the trace log on when ORVIK_TRACE_FILE holds an absolute path: every line is appended to
// that file. Called once, first thing in the process, before any other thread starts.

namespace orvik::platform {
class Environment;
}

namespace orvik::app {

void start_trace_log(const platform::Environment& environment);

}  // namespace orvik::app
