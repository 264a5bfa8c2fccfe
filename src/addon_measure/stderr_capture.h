#pragma once

// The audio library writes some notices straight to std::cerr (ALSA's
// "running realtime scheduling" when a stream starts). While a measurement
// stream runs, std::cerr is pointed at a buffer instead, so those lines
// become the measurement's warnings rather than terminal output. std::cerr
// is one per process: measurements running at the same time share one
// redirection and each sees the lines written while it ran.

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quorvex::addon {

class StderrCapture {
 public:
  StderrCapture() {
    std::lock_guard<std::mutex> lock(mutex());
    State& s = state();
    if (s.users++ == 0) s.saved = std::cerr.rdbuf(&s.buffer);
    start_ = s.buffer.str().size();
  }
  ~StderrCapture() {
    std::lock_guard<std::mutex> lock(mutex());
    State& s = state();
    if (--s.users == 0) {
      std::cerr.rdbuf(s.saved);
      s.buffer.str("");
    }
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The non-empty lines written since this capture began.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex());
    const std::string all = state().buffer.str();
    std::istringstream text(start_ < all.size() ? all.substr(start_) : std::string());
    std::vector<std::string> out;
    for (std::string line; std::getline(text, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }

 private:
  struct State {
    std::stringbuf buffer;
    std::streambuf* saved = nullptr;
    int users = 0;
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static State& state() {
    static State s;
    return s;
  }
  size_t start_ = 0;
};

}  // namespace quorvex::addon
