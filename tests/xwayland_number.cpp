// Preloaded into the tests' GNOME Shell: puts its Xwayland on the display number named by
// PSL_TEST_XWAYLAND_DISPLAY instead of the first free one from :0, which may be the machine's
// own. mutter exports the override but has no option for it.
#include <dlfcn.h>

#include <cstdlib>

namespace {

__attribute__((constructor)) void OverrideXwaylandNumber() {
  const char* number = std::getenv("PSL_TEST_XWAYLAND_DISPLAY");
  if (number == nullptr || *number == '\0') return;
  using Override = void (*)(int);
  const auto override_number =
      reinterpret_cast<Override>(::dlsym(RTLD_DEFAULT, "meta_xwayland_override_display_number"));
  if (override_number != nullptr) override_number(std::atoi(number));
}

}  // namespace
