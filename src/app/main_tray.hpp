#pragma once

// The main thread's loop. For now it is headless: the menu exists only as the Quit action. It starts
// the signal task (SIGINT/SIGTERM run the shutdown operation and end the loop) and blocks until a
// signal or Quit.

#include <functional>
#include <memory>

#include "core/config.hpp"
#include "app/server.hpp"

namespace tarvikvx {

// Runs on the main thread; returns when the loop ends (Quit or a termination signal). `shutdown`
// is the once-only shutdown operation.
void runUI(const Config& config, std::shared_ptr<ReaderStatusSource> readers, std::function<void()> shutdown);

// Ends the loop of runUI (the menu's Quit).
void requestQuit();

} // namespace tarvikvx
