// Per route of the activation chain: the time from the launcher's start to the window being
// active, on real desktops started headless (Xvfb with openbox, sway, KWin's virtual session,
// GNOME Shell with the package's extension on Wayland, with an X11 program under Xwayland and on
// GNOME's X11 session, each also with the overview to close first, and a compositor nobody
// knows, where the notification is the answer). The launcher ends only after
// the route's own answer came (sway's "success", KWin's script calling back, the GNOME extension's
// answer, the notification service's id), so its whole run is the figure; after each run the desktop itself is asked
// whether the right window is in front (or the notification arrived), and a run where it is not
// counts as missed. Figures only.
//
//   route_bench --bundle DIR [--runs N] [--routes NAME,NAME...]
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop_support.h"

namespace psl {
namespace {

struct Figures {
  std::vector<double> ms;
  int missed = 0;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// What a row does beyond the plain one: the window to start, and what comes before each press
// (GNOME's overview shown over the covered window).
struct RowShape {
  std::function<pid_t(const std::string&)> start_window;
  std::function<bool()> before_press;
};

Figures Measure(const char* route, test::Desktop& desktop, const std::string& launcher, int runs,
                const RowShape& shape = {}) {
  Figures figures;
  if (std::strcmp(route, "notification") == 0) {
    const pid_t target = test::SpawnAsSessionUser({"/bin/sleep", "600"}, desktop.Environment(),
                                                  "/dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    test::RecordInstance(desktop, target);
    for (int i = 0; i < runs; ++i) {
      const std::size_t before = desktop.bus().Notifications().size();
      figures.ms.push_back(test::RunLauncherAsSessionUser(launcher, desktop));
      if (!test::WaitUntil([&] { return desktop.bus().Notifications().size() > before; }, 3000)) {
        ++figures.missed;
      }
    }
    test::EndGroup(target);
    return figures;
  }
  const pid_t target =
      shape.start_window ? shape.start_window("target") : desktop.StartWindow("target");
  const pid_t other = desktop.StartWindow("other");
  if (target <= 0 || other <= 0) {
    std::cerr << "route_bench: " << route << ": no windows: " << desktop.log() << "\n";
    figures.missed = runs;
    return figures;
  }
  test::RecordInstance(desktop, target);
  for (int i = 0; i < runs; ++i) {
    // After a press behind the overview the extension keeps the window focused for a second
    // (a window mapped under the overview would take the focus back): the next run waits it out.
    if (shape.before_press && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    if (!desktop.Focus(other) || !test::WaitUntil([&] { return desktop.IsActive(other); }, 5000)) {
      std::cerr << "route_bench: " << route << ": run " << i << ": the other window did not come up\n";
      ++figures.missed;
      continue;
    }
    if (shape.before_press && !shape.before_press()) {
      std::cerr << "route_bench: " << route << ": run " << i << ": could not set up the run\n";
      ++figures.missed;
      continue;
    }
    figures.ms.push_back(test::RunLauncherAsSessionUser(launcher, desktop));
    if (!desktop.IsActive(target)) ++figures.missed;
  }
  return figures;
}

}  // namespace
}  // namespace psl

int main(int argc, char** argv) {
  using namespace psl;
  std::string bundle;
  int runs = 10;
  std::string only;  // ",a,b," when --routes names some
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--routes") == 0) only = std::string(",") + argv[i + 1] + ",";
    if (std::strcmp(argv[i], "--bundle") == 0) bundle = argv[i + 1];
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (bundle.empty()) {
    std::cerr << "usage: route_bench --bundle DIR [--runs N] [--routes NAME,NAME...]\n";
    return 2;
  }
  if (::geteuid() != 0) {
    std::cerr << "route_bench: runs the desktops as another user, so it needs root\n";
    return 2;
  }
  const std::string launcher = bundle + "/Contents/MacOS/Launcher";
  std::printf("| route | n | median | min | p90 | runs where the window (or notice) was not seen |\n");
  std::printf("|---|---|---|---|---|---|\n");
  // GNOME's rows besides the Wayland one: an X11 program under Xwayland, and GNOME's X11 session,
  // each plain (the window covered) and with the overview to close first.
  for (const char* route : {"x11", "sway", "kwin", "gnome", "gnome-xwayland",
                            "gnome-xwayland-overview", "gnome-x11", "gnome-x11-overview",
                            "gnome-overview", "notification"}) {
    std::unique_ptr<test::Desktop> desktop;
    std::string failed;
    RowShape shape;
    const std::string name = route;
    if (!only.empty() && only.find("," + name + ",") == std::string::npos) continue;
    if (std::strcmp(route, "x11") == 0) {
      auto d = std::make_unique<test::X11>();
      failed = d->Start();
      desktop = std::move(d);
    } else if (std::strcmp(route, "sway") == 0) {
      auto d = std::make_unique<test::Sway>();
      failed = d->Start();
      desktop = std::move(d);
    } else if (std::strcmp(route, "kwin") == 0) {
      auto d = std::make_unique<test::KWin>();
      failed = d->Start();
      desktop = std::move(d);
    } else if (name.rfind("gnome", 0) == 0) {
      const test::GnomeShell::Session session =
          name.rfind("gnome-xwayland", 0) == 0 ? test::GnomeShell::Session::kXwayland
          : name.rfind("gnome-x11", 0) == 0    ? test::GnomeShell::Session::kX11
                                               : test::GnomeShell::Session::kWayland;
      auto d = std::make_unique<test::GnomeShell>(session);
      test::GnomeShell* shell = d.get();
      if (session == test::GnomeShell::Session::kXwayland) {
        shape.start_window = [shell](const std::string& title) {
          return shell->StartX11Window(title);
        };
      }
      if (name.find("-overview") != std::string::npos) {
        // The press comes once the overview is fully shown, not while it still moves.
        shape.before_press = [shell] {
          const auto settled = [shell] {
            return test::WaitUntil(
                [shell] { return shell->Eval("Main.overview.animationInProgress") == "false"; },
                5000);
          };
          return settled() && shell->HideOverview() && settled() && shell->ShowOverview() &&
                 settled();
        };
      }
      // The stand-in notification service keeps its name; the shell's own waits in the queue.
      if (!d->bus().StartNotifier(d->Environment())) {
        failed = "the stand-in notification service did not come up";
      } else {
        failed = d->Start(PSL_GNOME_EXTENSION_ROOT "/" PSL_GNOME_EXTENSION_FORM
                          "/gnome-shell/extensions/" PSL_GNOME_EXTENSION_UUID);
      }
      desktop = std::move(d);
    } else {
      auto d = std::make_unique<test::Unknown>();
      failed = d->Start();
      if (failed.empty() && !d->bus().StartNotifier(d->Environment())) {
        failed = "the stand-in notification service did not come up";
      }
      desktop = std::move(d);
    }
    if (!failed.empty()) {
      std::printf("| %s | 0 | - | - | - | not measured: %s |\n", route,
                  failed.substr(0, 200).c_str());
      continue;
    }
    const Figures f = Measure(route, *desktop, launcher, runs, shape);
    std::printf("| %s | %zu | %.2f ms | %.2f ms | %.2f ms | %d |\n", route, f.ms.size(),
                Percentile(f.ms, 0.5), Percentile(f.ms, 0), Percentile(f.ms, 0.9), f.missed);
    std::fflush(stdout);
  }
  return 0;
}
