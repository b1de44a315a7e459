#pragma once

// An open umask while it lives: whatever a test's code does not ask for explicitly would be open to
// everyone, so a file or folder made "for the user alone" shows whether it really is.

#include <sys/stat.h>

namespace orvik::testing {

class OpenUmask {
 public:
  OpenUmask() : saved_(::umask(0)) {}
  ~OpenUmask() { ::umask(saved_); }
  OpenUmask(const OpenUmask&) = delete;
  OpenUmask& operator=(const OpenUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace orvik::testing
