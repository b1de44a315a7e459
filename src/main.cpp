#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "common/thread.hpp"

int main(int argc, char** argv) {
  orvik::name_current_thread("main");
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = orvik::app::run(arguments, orvik::app::StartupPlatform::system());
  // The program ends at once, without waiting for its background threads or tearing anything down.
  std::fflush(nullptr);
  std::_Exit(code);
}
