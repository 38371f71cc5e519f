// Corvel Studio: the process entry. Prepares the memory policy, builds the application configuration
// on its own thread, then runs the window; the setup step builds the shared state once the window's
// event loop is ready.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "corvel/inference.h"
#include "corvel/platform/process.h"
#include "corvel/shell/app_config.h"
#include "corvel/shell/shell.h"

namespace {

#ifdef CORVEL_DEV_SERVER
constexpr bool kDevelopment = true;
#else
constexpr bool kDevelopment = false;
#endif

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
corvel::shell::AppConfig build_config_on_large_stack() {
  struct Work {
    std::optional<corvel::shell::AppConfig> config;
  } work;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8u << 20);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "app-config");
        try {
          static_cast<Work*>(data)->config = corvel::shell::app_config(kDevelopment);
        } catch (const std::exception& failure) {
          std::fprintf(stderr, "the generated application configuration failed while being created: %s\n",
                       failure.what());
          std::exit(101);
        }
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::fprintf(stderr, "Corvel Studio could not start the configuration thread with an 8 MiB stack: %s\n",
                 std::strerror(created));
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  return std::move(*work.config);
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto prepared = corvel::inference::prepare_macos_memory_policy(); !prepared) {
    std::fprintf(stderr, "Corvel Studio could not configure its memory allocator: %s\n",
                 prepared.error().message().c_str());
    return 1;
  }
  // A reader that goes away (a child's pipe, a page's media request) is an error, not the program's end.
  corvel::platform::ignore_sigpipe();
  corvel::shell::ShellOptions options{.config = build_config_on_large_stack()};
#ifdef CORVEL_AUTOMATION
  // WebKit's WebDriver starts the program with "--automation".
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
#else
  (void)argc;
  (void)argv;
#endif
  return corvel::shell::Shell::run(std::move(options), corvel::shell::connect_command_layer);
}
