// The launcher's side of the activation: the desktop chain does the work, the scanning
// application's bundle says what the notification shows.
#include "launcher/desktop_front.h"

#include "desktop/desktop.h"
#include "desktop/session.h"
#include "scanning_app/scanning_app.h"

namespace psl {

bool DesktopActivation::BringToFront(std::int32_t pid, const ActivationNotice& notice) {
  Host& host = host_;
  ActivationRequest request;
  request.pid = pid;
  request.scanner_name = notice.scanner_name;
  request.open_device = notice.open_device;
  request.pressed_device = notice.pressed_device;
  request.helper_path = DesktopHelperBeside(executable_path_);
  // Most presses reach a window, and the launcher's start is its main cost: the bundle is read
  // only for the notification.
  request.describe_program = [&host](ActivationRequest* described) {
    const AppPresentation shown = PresentScanningApp(host);
    described->program_name = shown.name;
    described->icon_path = IconFileFor(shown.icon_base);
  };
  return ActivateProcess(request, SessionFactsFromEnvironment()).route != ActivationRoute::kNone;
}

}  // namespace psl
