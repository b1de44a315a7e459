#include <string>
#include <vector>

#include "app/startup.hpp"
#include "common/thread.hpp"

int main(int argc, char** argv) {
  orvik::name_current_thread("main");
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return orvik::app::run(arguments, orvik::app::StartupPlatform::system());
}
